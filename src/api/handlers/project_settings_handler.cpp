/*
 * Reads and replaces the project's default locale through the settings repository: a read passes
 * the stored value on as it is, while an update has its value checked against a fixed list before
 * the write, so a refused request changes nothing.
 */
#include "api/handlers/project_settings_handler.h"

#include <array>
#include <optional>
#include <string>

#include "httpx/json_body.h"
#include "httpx/write.h"
#include "lib/json/json.h"
#include "security/settings.h"

namespace oxvane::handlers {
namespace {

// The languages a project may choose, in the order the refusal lists them.
constexpr std::array<std::string_view, 5> kProjectLocales = {"de", "en", "it", "fr", "es"};

// Compares byte for byte: "de" passes, while "DE", "de-DE" and an empty string do not.
bool IsProjectLocale(std::string_view locale) {
  for (std::string_view l : kProjectLocales) {
    if (l == locale) return true;
  }
  return false;
}

}  // namespace

ProjectSettingsHandler::ProjectSettingsHandler(metastore::ProjectSettingsRepo& settings)
    : settings_(settings) {}

void ProjectSettingsHandler::GetProjectSettings(http::Request& req, http::ResponseWriter& w) {
  auto locale = settings_.GetDefaultLocale(req.ctx);
  if (!locale.ok()) return httpx::WriteError(w, 500, "lookup_failed", locale.status().message());
  httpx::WriteJSON(w, 200, json::Object{{"default_locale", *locale}});
}

void ProjectSettingsHandler::UpdateProjectSettings(http::Request& req, http::ResponseWriter& w) {
  // A limit set on the request wins; the fallback comes from a freshly built Settings, not from
  // settings changed at run time.
  size_t cap = req.body_limit().value_or(security::Settings{}.MaxBodyBytes());
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, cap);
  if (!body) return;
  std::string locale;
  body->Get("default_locale", &locale);
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  // The refusal below spells the list out by hand, so a change to kProjectLocales must be made
  // there too.
  if (!IsProjectLocale(locale)) {
    return httpx::WriteError(w, 400, "invalid_field",
                             "default_locale must be one of: de, en, it, fr, es");
  }
  if (Status st = settings_.SetDefaultLocale(req.ctx, locale); !st.ok()) {
    return httpx::WriteError(w, 500, "update_failed", st.message());
  }
  w.WriteHeader(204);
}

}  // namespace oxvane::handlers
