/*
 * Reads and replaces the default locale, which is kept in the row with id 1 of project_settings.
 */
#include "metastore/project_settings_repo.h"

#include "metastore/single_row.h"

namespace oxvane::metastore {

Result<std::string> ProjectSettingsRepo::GetDefaultLocale(const Context& ctx) {
  OX_ASSIGN_OR_RETURN_WRAP(
      auto v, QueryOne(*db_, ctx, "SELECT default_locale FROM project_settings WHERE id = 1"),
      "get default locale");
  return v.has_value() ? sql::AsText(*v) : std::string("en");
}

Status ProjectSettingsRepo::SetDefaultLocale(const Context& ctx, std::string_view locale) {
  // Deleting first frees the fixed id 1 for the insert, so the same two statements serve the first
  // write and later ones.
  return ReplaceRow(
      *db_, ctx, "DELETE FROM project_settings WHERE id = 1",
      "INSERT INTO project_settings (id, default_locale) VALUES (1, ?)", sql::Text(locale),
      {"set default locale: begin transaction", "set default locale: clear existing row",
       "set default locale: insert row", "set default locale: commit"});
}

}  // namespace oxvane::metastore
