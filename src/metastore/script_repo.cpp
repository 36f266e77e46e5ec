/*
 * Stores scripts and removes what refers to them when they go. Create, Get, List and Update run
 * one statement each, and the two reads share their column list, width and row reader. Delete
 * needs a transaction because it touches three tables.
 */
#include "metastore/script_repo.h"

#include <fmt/format.h>

#include "metastore/common.h"
#include "metastore/repo_sql.h"
#include "metastore/script_rows.h"
#include "metastore/stored_json.h"

namespace oxvane::metastore {

Status ScriptRepo::Create(const Context& ctx, const Script& s) {
  // The version column is left out, so a value set in `s.version` is not stored.
  return db_
      ->Exec(ctx,
             "INSERT INTO scripts (id, name, code, enabled, created_at, updated_at) "
             "VALUES (?, ?, ?, ?, ?, ?)",
             {s.id, s.name, s.code, BoolToInt(s.enabled), s.created_at, s.updated_at})
      .Wrap("insert script");
}

Result<std::optional<Script>> ScriptRepo::Get(const Context& ctx, std::string_view id) {
  return FindRow<Script>(*db_, ctx,
                         fmt::format("SELECT {} FROM scripts WHERE id = ?", kScriptColumns),
                         {sql::Text(id)}, kScriptWidth, "get script", ScanScript);
}

Result<std::vector<Script>> ScriptRepo::List(const Context& ctx) {
  // The rowid breaks ties: of two scripts made in the same second, the one inserted later comes
  // first.
  return ListRows<Script>(
      *db_, ctx,
      fmt::format("SELECT {} FROM scripts ORDER BY created_at DESC, rowid DESC", kScriptColumns),
      {}, kScriptWidth, "list scripts", "scan script", ScanScript);
}

Status ScriptRepo::Update(const Context& ctx, const Script& s) {
  // The statement counts the version up itself, so two concurrent updates can't both turn 3 into
  // 4. `s.version` is ignored and created_at stays.
  return ExecByKey(*db_, ctx,
                   "UPDATE scripts SET name = ?, code = ?, enabled = ?, updated_at = ?, "
                   "version = version + 1 WHERE id = ?",
                   {s.name, s.code, BoolToInt(s.enabled), s.updated_at, s.id}, "update script",
                   kErrScriptNotFound);
}

Status ScriptRepo::Delete(const Context& ctx, std::string_view id) {
  constexpr std::string_view kPrefix = "delete script";
  OX_ASSIGN_OR_RETURN_WRAP(std::unique_ptr<sql::Tx> tx, db_->Begin(ctx, sql::TxMode::kImmediate),
                           kPrefix);
  OX_ASSIGN_OR_RETURN_WRAP(sql::ExecResult r,
                           tx->Exec(ctx, "DELETE FROM scripts WHERE id = ?", {sql::Text(id)}),
                           kPrefix);
  // Checked before the dependent rows are deleted, so an unknown ID ends here, and its error
  // carries no "delete script" prefix.
  OX_RETURN_IF_ERROR(CheckAffected(r, kErrScriptNotFound));
  // References are not enforced by the database, so the script's users go here.
  OX_RETURN_IF_ERROR_WRAP(
      tx->Exec(ctx, "DELETE FROM custom_endpoints WHERE script_id = ?", {sql::Text(id)}).status(),
      kPrefix);
  OX_RETURN_IF_ERROR_WRAP(
      tx->Exec(ctx, "DELETE FROM hook_bindings WHERE script_id = ?", {sql::Text(id)}).status(),
      kPrefix);
  // The three deletes take effect together at this point; a failing commit is reported under the
  // same prefix as a failing statement.
  return tx->Commit().Wrap(kPrefix);
}

}  // namespace oxvane::metastore
