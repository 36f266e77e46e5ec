/*
 * Decides whether headless mode is on and whether a presented token is the master token, from two
 * fixed values and one atomic switch. The free functions put a null check before the same
 * questions.
 */
#include "headless/state.h"

#include <utility>

#include "lib/crypto/hash.h"

namespace oxvane::headless {

State::State(bool forced, std::string master_token, bool runtime_disabled)
    : forced_(forced), master_token_(std::move(master_token)), disabled_(runtime_disabled) {}

// With forced_ set the switch is not consulted. The acquire load pairs with the release store in
// SetRuntimeDisabled.
bool State::Active() const { return forced_ || disabled_.load(std::memory_order_acquire); }

void State::SetRuntimeDisabled(bool disabled) {
  disabled_.store(disabled, std::memory_order_release);
}

bool State::IsMasterToken(std::string_view token) const {
  // Without the empty check, an empty token would match a missing master token.
  if (master_token_.empty() || token.size() != master_token_.size()) return false;
  return crypto::ConstantTimeEqual(token, master_token_);
}

std::shared_ptr<State> New(bool forced, std::string master_token, bool runtime_disabled) {
  return std::make_shared<State>(forced, std::move(master_token), runtime_disabled);
}

bool Active(const State* s) { return s != nullptr && s->Active(); }
bool Forced(const State* s) { return s != nullptr && s->Forced(); }
bool HasMasterToken(const State* s) { return s != nullptr && s->HasMasterToken(); }
bool IsMasterToken(const State* s, std::string_view token) {
  return s != nullptr && s->IsMasterToken(token);
}

}  // namespace oxvane::headless
