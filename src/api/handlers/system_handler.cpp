/*
 * Reports whether the admin UI is on and lets a client switch it at run time. A switch passes the
 * forced check and, when turning the UI off, a check that some token can still get in; it is then
 * saved, applied to the shared state and answered with a fresh report from Get.
 */
#include "api/handlers/system_handler.h"

#include <optional>
#include <utility>

#include "httpx/json_body.h"
#include "httpx/write.h"
#include "lib/json/json.h"
#include "security/settings.h"

namespace oxvane::handlers {
namespace {

constexpr std::string_view kExpectedBody = R"(expected {"admin_enabled": true|false})";

}  // namespace

SystemHandler::SystemHandler(headless::State& state, metastore::AdminUISettingsRepo& settings,
                             metastore::ApiTokenRepo& tokens, std::string version)
    : state_(state), settings_(settings), tokens_(tokens), version_(std::move(version)) {}

void SystemHandler::Get(http::Request& req, http::ResponseWriter& w) {
  auto admin_tokens = tokens_.CountAdminTokens(req.ctx);
  if (!admin_tokens.ok()) {
    return httpx::WriteError(w, 500, "lookup_failed", admin_tokens.status().message());
  }
  json::Object o;
  // The shared state records that the UI is off, while the API speaks of it being on, hence the
  // negation here and in Update.
  o["admin_enabled"] = !state_.Active();
  o["forced"] = state_.Forced();
  o["admin_tokens"] = *admin_tokens;
  o["master_token"] = state_.HasMasterToken();
  o["version"] = version_;
  httpx::WriteJSON(w, 200, o);
}

void SystemHandler::Update(http::Request& req, http::ResponseWriter& w) {
  size_t cap = req.body_limit().value_or(security::Settings{}.MaxBodyBytes());
  // This reader hands back its error where DecodeJSONBody writes one, so a malformed body can get
  // the expected shape as its message while an oversized one keeps the usual answer.
  Result<httpx::BodyFields> body = httpx::ReadJSONBody(req, cap);
  if (!body.ok() && body.status().Is(http::kErrBodyTooLarge)) {
    return httpx::WriteBodyError(w, body.status(), cap);
  }
  // An optional tells a missing value from an explicit false; a plain bool would turn an empty
  // object into a request to switch the UI off.
  std::optional<bool> admin_enabled;
  if (!body.ok() || !body->Get("admin_enabled", &admin_enabled) || !admin_enabled) {
    return httpx::WriteError(w, 400, "invalid_body", kExpectedBody);
  }
  if (state_.Forced()) {
    return httpx::WriteError(w, 409, "headless_forced",
                             "the admin UI is switched off by the HEADLESS environment variable");
  }

  // Keeps the token count, the save and the run-time switch together, so two updates cannot leave
  // the saved and the running state different.
  std::unique_lock<std::mutex> lock(update_mu_);
  if (!*admin_enabled) {
    auto admin_tokens = tokens_.CountAdminTokens(req.ctx);
    if (!admin_tokens.ok()) {
      return httpx::WriteError(w, 500, "lookup_failed", admin_tokens.status().message());
    }
    // Either kind of token is enough: with no admin tokens but a master token the switch goes
    // through.
    if (*admin_tokens == 0 && !state_.HasMasterToken()) {
      return httpx::WriteError(w, 409, "no_admin_token",
                               "create an API token for an admin account first -- otherwise "
                               "nothing could reach this instance once the admin UI is off");
    }
  }
  if (Status st = settings_.SetAdminDisabled(req.ctx, !*admin_enabled); !st.ok()) {
    return httpx::WriteError(w, 500, "update_failed", st.message());
  }
  state_.SetRuntimeDisabled(!*admin_enabled);
  // Get runs its own query and needs no lock, so waiting updates may proceed first.
  lock.unlock();
  Get(req, w);
}

}  // namespace oxvane::handlers
