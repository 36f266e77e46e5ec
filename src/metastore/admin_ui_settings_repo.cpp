/*
 * Keeps one on/off switch in the table row whose id is 1. The setter replaces that row whole
 * instead of updating it, so it works whether or not a row exists yet.
 */
#include "metastore/admin_ui_settings_repo.h"

#include "metastore/single_row.h"

namespace oxvane::metastore {

Result<bool> AdminUISettingsRepo::GetAdminDisabled(const Context& ctx) {
  OX_ASSIGN_OR_RETURN_WRAP(
      auto v, QueryOne(*db_, ctx, "SELECT admin_disabled FROM admin_ui_settings WHERE id = 1"),
      "get admin_disabled");
  // An absent row and a stored 0 both read as false.
  return v.has_value() && sql::AsInt(*v) != 0;
}

Status AdminUISettingsRepo::SetAdminDisabled(const Context& ctx, bool disabled) {
  return ReplaceRow(
      *db_, ctx, "DELETE FROM admin_ui_settings WHERE id = 1",
      "INSERT INTO admin_ui_settings (id, admin_disabled) VALUES (1, ?)",
      sql::Value(disabled ? int64_t{1} : int64_t{0}),
      {"set admin_disabled: begin transaction", "set admin_disabled: clear existing row",
       "set admin_disabled: insert row", "set admin_disabled: commit"});
}

}  // namespace oxvane::metastore
