/*
 * Implements four repositories, each keeping its state in one row with key 1. Getters go through
 * QueryOne, which tells a missing row from a stored value, and then supply their own default.
 * Setters go through ReplaceRow, which swaps the row inside one transaction. The bootstrap marker
 * is the exception and is inserted directly.
 */
#include "metastore/settings_repo.h"

#include "lib/base/time.h"

namespace oxvane::metastore {

namespace {

// Error prefixes of one replace transaction. An empty `commit` returns a failed
// commit unwrapped.
struct ReplaceSteps {
  std::string_view begin;
  std::string_view clear;
  std::string_view insert;
  std::string_view commit;
};

// Replaces the row with key 1: `delete_sql` then `insert_sql` (binding `value`),
// committed together. `delete_sql` and `insert_sql` are fixed statements.
Status ReplaceRow(sql::Db& db, const Context& ctx, std::string_view delete_sql,
                  std::string_view insert_sql, const sql::Value& value, const ReplaceSteps& steps) {
  // An early return below destroys `tx` without a commit, so the delete is undone and the previous
  // row stays.
  OX_ASSIGN_OR_RETURN_WRAP(std::unique_ptr<sql::Tx> tx, db.Begin(ctx), steps.begin);
  // On the first write there is nothing to delete, and the insert alone takes effect.
  OX_RETURN_IF_ERROR_WRAP(tx->Exec(ctx, delete_sql).status(), steps.clear);
  OX_RETURN_IF_ERROR_WRAP(tx->Exec(ctx, insert_sql, {value}).status(), steps.insert);
  Status committed = tx->Commit();
  return steps.commit.empty() ? committed : committed.Wrap(steps.commit);
}

// The first column of the first row, or nullopt when there is no row.
Result<std::optional<sql::Value>> QueryOne(sql::Db& db, const Context& ctx, std::string_view sql) {
  OX_ASSIGN_OR_RETURN(sql::ResultSet rs, db.Query(ctx, sql));
  if (rs.empty()) return std::optional<sql::Value>();
  // A NULL in the column still gives an engaged optional, so a row that exists is not mistaken for
  // a missing one.
  return std::optional<sql::Value>(rs.rows[0][0]);
}

}  // namespace

Result<bool> AdminUISettingsRepo::GetAdminDisabled(const Context& ctx) {
  OX_ASSIGN_OR_RETURN_WRAP(
      auto v, QueryOne(*db_, ctx, "SELECT admin_disabled FROM admin_ui_settings WHERE id = 1"),
      "get admin_disabled");
  // A missing row reads as not disabled. The number is tested against 0 rather than 1, so a stored
  // 7 gives true as well.
  return v.has_value() && sql::AsInt(*v) != 0;
}

Status AdminUISettingsRepo::SetAdminDisabled(const Context& ctx, bool disabled) {
  // The flag is stored as the integer 1 or 0 because the getter reads it back as an integer.
  return ReplaceRow(
      *db_, ctx, "DELETE FROM admin_ui_settings WHERE id = 1",
      "INSERT INTO admin_ui_settings (id, admin_disabled) VALUES (1, ?)",
      sql::Value(disabled ? int64_t{1} : int64_t{0}),
      {"set admin_disabled: begin transaction", "set admin_disabled: clear existing row",
       "set admin_disabled: insert row", "set admin_disabled: commit"});
}

Result<std::string> ProjectSettingsRepo::GetDefaultLocale(const Context& ctx) {
  OX_ASSIGN_OR_RETURN_WRAP(
      auto v, QueryOne(*db_, ctx, "SELECT default_locale FROM project_settings WHERE id = 1"),
      "get default locale");
  // The default stands in for a missing row alone; a stored empty text is returned empty.
  return v.has_value() ? sql::AsText(*v) : std::string("en");
}

Status ProjectSettingsRepo::SetDefaultLocale(const Context& ctx, std::string_view locale) {
  return ReplaceRow(
      *db_, ctx, "DELETE FROM project_settings WHERE id = 1",
      "INSERT INTO project_settings (id, default_locale) VALUES (1, ?)", sql::Text(locale),
      {"set default locale: begin transaction", "set default locale: clear existing row",
       "set default locale: insert row", "set default locale: commit"});
}

Result<std::string> SecuritySettingsRepo::Get(const Context& ctx) {
  OX_ASSIGN_OR_RETURN_WRAP(
      auto v, QueryOne(*db_, ctx, "SELECT settings FROM security_settings WHERE id = 1"),
      "get security settings");
  return v.has_value() ? sql::AsText(*v) : std::string();
}

Status SecuritySettingsRepo::Set(const Context& ctx, std::string_view settings_json) {
  // Unlike the two setters above, this one passes an empty commit prefix, so the message of a
  // failed commit does not name the operation.
  return ReplaceRow(*db_, ctx, "DELETE FROM security_settings WHERE id = 1",
                    "INSERT INTO security_settings (id, settings) VALUES (1, ?)",
                    sql::Text(settings_json),
                    {"set security settings: begin transaction", "set security settings: clear",
                     "set security settings: insert", ""});
}

Result<bool> ManualBootstrapRepo::IsProvisioned(const Context& ctx) {
  OX_ASSIGN_OR_RETURN_WRAP(
      auto v, QueryOne(*db_, ctx, "SELECT id FROM manual_handbook_bootstrap WHERE id = 1"),
      "check manual bootstrap");
  // The presence of the row is the whole answer; the selected id is not looked at.
  return v.has_value();
}

// Expects that no marker exists yet. There is no delete first, so a second call fails on the
// unique key and the time of the first call is kept.
Status ManualBootstrapRepo::MarkProvisioned(const Context& ctx) {
  return db_
      ->Exec(ctx, "INSERT INTO manual_handbook_bootstrap (id, provisioned_at) VALUES (1, ?)",
             {sql::Text(NowText())})
      .status()
      .Wrap("mark manual bootstrap provisioned");
}

}  // namespace oxvane::metastore
