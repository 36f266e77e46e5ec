/*
 * Answers reads and updates of the project's default language. An update goes through the body
 * cap, JSON reading, the type check and the list of allowed languages before its single write, so
 * a refused request leaves the stored value alone. Failures are returned as a Status built by the
 * wire helpers.
 */
#include "api/admin/project_settings_handler.h"

#include <array>
#include <optional>
#include <string>

#include "security/middleware.h"
#include "security/settings.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

// The languages a project may choose, in the order the refusal lists them.
constexpr std::array<std::string_view, 5> kProjectLocales = {"de", "en", "it", "fr", "es"};

bool IsProjectLocale(std::string_view locale) {
  for (std::string_view l : kProjectLocales) {
    if (l == locale) return true;
  }
  return false;
}

struct ProjectSettingsAnswer {
  std::string default_locale;
};
BOOST_DESCRIBE_STRUCT(ProjectSettingsAnswer, (), (default_locale))

}  // namespace

ProjectSettingsHandler::ProjectSettingsHandler(Deps deps) : d_(std::move(deps)) {}

Status ProjectSettingsHandler::GetProjectSettings(http::Request& req, http::ResponseWriter& w) {
  auto locale = d_.settings.GetDefaultLocale(req.ctx);
  if (!locale.ok()) return wire::Fail(wire::kLookupFailed, locale.status());
  return wire::Reply(w, 200, ProjectSettingsAnswer{*locale});
}

Status ProjectSettingsHandler::UpdateProjectSettings(http::Request& req, http::ResponseWriter& w) {
  size_t cap = security::BodyCap(req);
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, cap));
  // Stays empty when the key is missing; an empty string is not in the list, so `{}` is refused as
  // `invalid_field`, not `invalid_body`.
  std::string locale;
  body.Get("default_locale", &locale);
  if (!body.ok()) return wire::InvalidBody();
  if (!IsProjectLocale(locale)) {
    // The languages are spelled out by hand and must be kept in step with kProjectLocales.
    return wire::Fail(wire::kInvalidField, "default_locale must be one of: de, en, it, fr, es");
  }
  if (Status st = d_.settings.SetDefaultLocale(req.ctx, locale); !st.ok()) {
    return wire::Fail(wire::kUpdateFailed, st);
  }
  w.WriteHeader(204);
  return Status();
}

}  // namespace oxvane::handlers
