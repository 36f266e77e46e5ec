/*
 * Reads and replaces one JSON text kept in the row with key 1. The text passes through unparsed in
 * both directions, so a malformed document would be stored and returned as it came.
 */
#include "metastore/security_settings_repo.h"

#include "metastore/single_row.h"

namespace oxvane::metastore {

Result<std::string> SecuritySettingsRepo::Get(const Context& ctx) {
  OX_ASSIGN_OR_RETURN_WRAP(
      auto v, QueryOne(*db_, ctx, "SELECT settings FROM security_settings WHERE id = 1"),
      "get security settings");
  // A missing row and a stored empty text give the same result.
  return v.has_value() ? sql::AsText(*v) : std::string();
}

Status SecuritySettingsRepo::Set(const Context& ctx, std::string_view settings_json) {
  return ReplaceRow(*db_, ctx, "DELETE FROM security_settings WHERE id = 1",
                    "INSERT INTO security_settings (id, settings) VALUES (1, ?)",
                    sql::Text(settings_json),
                    {"set security settings: begin transaction", "set security settings: clear",
                     "set security settings: insert", ""});
}

}  // namespace oxvane::metastore
