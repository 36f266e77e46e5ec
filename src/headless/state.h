#pragma once

// The instance-wide headless mode (admin web interface off, only API tokens and
// the master token accepted) and the optional master token.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace oxvane::headless {

// One per process, shared by reference. The forced flag and the master token are
// fixed at construction; the run-time switch is an atomic that any thread may
// read while another sets it. Every member is thread-safe.
class State {
 public:
  // `forced` comes from HEADLESS, `master_token` from MASTER_TOKEN (empty: none),
  // `runtime_disabled` is the stored admin-interface switch.
  State(bool forced, std::string master_token, bool runtime_disabled);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Forced, or switched off at run time.
  bool Active() const;
  bool Forced() const { return forced_; }
  // Call only after the new value was persisted.
  void SetRuntimeDisabled(bool disabled);
  bool HasMasterToken() const { return !master_token_.empty(); }
  // True when `token` equals the master token. The time taken depends only on
  // the lengths, never on where the texts differ. False without a master token.
  bool IsMasterToken(std::string_view token) const;

 private:
  const bool forced_;
  const std::string master_token_;
  std::atomic<bool> disabled_;
};

std::shared_ptr<State> New(bool forced, std::string master_token, bool runtime_disabled);

// The same questions for a state that may be absent (nullptr): an absent state
// is never headless and has no master token.
bool Active(const State* s);
bool Forced(const State* s);
bool HasMasterToken(const State* s);
bool IsMasterToken(const State* s, std::string_view token);

}  // namespace oxvane::headless
