/*
 * Reports and changes whether the admin interface is on. Update validates the body, refuses while
 * the state is forced, then under the mutex checks for a remaining way in, stores the flag and
 * swaps the live state, and ends by calling Get for the answer. Get combines a fresh token count
 * with the live state, not the stored setting. The wire speaks of "enabled", while storage and
 * live state hold "disabled", so the value is negated at each crossing.
 */
#include "api/admin/system_handler.h"

#include <optional>
#include <utility>

#include "security/middleware.h"
#include "security/settings.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

constexpr std::string_view kExpectedBody = R"(expected {"admin_enabled": true|false})";

struct SystemAnswer {
  bool admin_enabled = false;
  bool forced = false;
  int64_t admin_tokens = 0;
  bool master_token = false;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(SystemAnswer, (),
                      (admin_enabled, forced, admin_tokens, master_token, version))

}  // namespace

SystemHandler::SystemHandler(Deps deps) : d_(std::move(deps)) {}

Status SystemHandler::Get(http::Request& req, http::ResponseWriter& w) {
  auto admin_tokens = d_.tokens.CountAdminTokens(req.ctx);
  if (!admin_tokens.ok()) return wire::Fail(wire::kLookupFailed, admin_tokens.status());
  return wire::Reply(w, 200,
                     SystemAnswer{.admin_enabled = !d_.state.Active(),
                                  .forced = d_.state.Forced(),
                                  .admin_tokens = *admin_tokens,
                                  .master_token = d_.state.HasMasterToken(),
                                  .version = d_.version});
}

Status SystemHandler::Update(http::Request& req, http::ResponseWriter& w) {
  size_t cap = security::BodyCap(req);
  Result<wire::BodyFields> body = wire::ReadJSONBody(req, cap);
  // An oversized body keeps its own status; the other read failures are folded into the
  // invalid-body answer below.
  if (!body.ok() && body.status().Is(wire::kBodyTooLarge)) return body.status();
  std::optional<bool> admin_enabled;
  // The optional stays empty for null or a missing key, which keeps both apart from a real false.
  if (!body.ok() || !body->Get("admin_enabled", &admin_enabled) || !admin_enabled) {
    return wire::Fail(wire::kInvalidBody, std::string(kExpectedBody));
  }
  if (d_.state.Forced()) {
    return wire::Fail(wire::kHeadlessForced,
                      "the admin UI is switched off by the HEADLESS environment variable");
  }

  std::unique_lock<std::mutex> lock(update_mu_);
  // Switching on skips this check, since it cannot lock anybody out.
  if (!*admin_enabled) {
    auto admin_tokens = d_.tokens.CountAdminTokens(req.ctx);
    if (!admin_tokens.ok()) return wire::Fail(wire::kLookupFailed, admin_tokens.status());
    if (*admin_tokens == 0 && !d_.state.HasMasterToken()) {
      return wire::Fail(wire::kNoAdminToken,
                        "create an API token for an admin account first -- otherwise "
                        "nothing could reach this instance once the admin UI is off");
    }
  }
  if (Status st = d_.settings.SetAdminDisabled(req.ctx, !*admin_enabled); !st.ok()) {
    return wire::Fail(wire::kUpdateFailed, st);
  }
  d_.state.SetRuntimeDisabled(!*admin_enabled);
  // Get runs after the release, so its answer may already show a later update.
  lock.unlock();
  return Get(req, w);
}

}  // namespace oxvane::handlers
