/*
 * Shows the security settings in force beside the defaults given at construction, and changes
 * them. An update is laid over a copy of the current settings, validated as a whole, saved through
 * the repository and only then put in the store. A failure at one of those steps therefore leaves
 * the settings in force untouched.
 */
#include "api/handlers/security_settings_handler.h"

#include <optional>
#include <string>
#include <utility>

#include "httpx/json_body.h"
#include "httpx/write.h"
#include "lib/json/json.h"

namespace oxvane::handlers {
namespace {

// The body's settings keys under their exact names, matched the way every
// request body is (exact key first, else ignoring ASCII case); other keys are
// dropped.
json::Object CanonicalKeys(const httpx::BodyFields& body, const security::Settings& shape) {
  json::Object out;
  const json::Value keys = security::ToJSON(shape);
  // Walking the known keys, not the body's, is what drops foreign ones. Keys the body lacks are
  // left out, so the result holds just the requested changes.
  for (const auto& kv : keys.get_object()) {
    if (const json::Value* v = body.Find(kv.key())) out[kv.key()] = *v;
  }
  return out;
}

}  // namespace

SecuritySettingsHandler::SecuritySettingsHandler(security::Store& store,
                                                 metastore::SecuritySettingsRepo& repo,
                                                 security::Settings defaults)
    : store_(store), repo_(repo), defaults_(std::move(defaults)) {}

void SecuritySettingsHandler::PasswordPolicy(http::Request&, http::ResponseWriter& w) {
  httpx::WriteJSON(w, 200, json::Object{{"min_length", store_.Get()->password_min_length}});
}

void SecuritySettingsHandler::WriteSettings(http::ResponseWriter& w,
                                            const security::Settings& current) {
  httpx::WriteJSON(w, 200,
                   json::Object{{"settings", security::ToJSON(current)},
                                {"defaults", security::ToJSON(defaults_)}});
}

void SecuritySettingsHandler::Get(http::Request&, http::ResponseWriter& w) {
  WriteSettings(w, *store_.Get());
}

void SecuritySettingsHandler::Update(http::Request& req, http::ResponseWriter& w) {
  // The body is read before the lock, so a slow client holds up nobody.
  size_t cap = req.body_limit().value_or(store_.Get()->MaxBodyBytes());
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, cap);
  if (!body) return;
  json::Object changes = CanonicalKeys(*body, defaults_);

  // Held from reading the current settings until the new ones are in the store. Otherwise two
  // updates could start from the same copy and the later one would undo the earlier one's change.
  std::lock_guard<std::mutex> lock(update_mu_);
  // A copy, so a change that fails halfway through reading or validation is simply dropped.
  security::Settings next = *store_.Get();
  if (!security::ReadJSON(changes, &next).ok()) return httpx::WriteInvalidBody(w);
  if (Status st = next.Validate(); !st.ok()) {
    return httpx::WriteError(w, 400, "invalid_field", st.message());
  }
  std::string text = json::Write(security::ToJSON(next));
  // Saved before it takes effect, so settings that could not be stored are never in force.
  if (Status st = repo_.Set(req.ctx, text); !st.ok()) {
    return httpx::WriteError(w, 500, "update_failed", st.message());
  }
  store_.Set(next);
  WriteSettings(w, next);
}

}  // namespace oxvane::handlers
