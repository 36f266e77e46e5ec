/*
 * Stores hook bindings and reads them back joined with the script each one names. The three reads
 * build their SQL with HookQuery and map rows with ScanHook, so the column list, the scanner's
 * indexes and the row width of 11 must change together. Writes touch hook_bindings only; the
 * script's part is filled in on reading.
 */
#include "metastore/hook_binding_repo.h"

#include <fmt/format.h>

#include "metastore/common.h"
#include "metastore/repo_sql.h"
#include "metastore/script_rows.h"
#include "metastore/stored_json.h"

namespace oxvane::metastore {
namespace {

// Lists the binding's seven columns; the script's four follow at index 7, making 11. `tail` is SQL
// text and must use the alias a for the binding.
std::string HookQuery(std::string_view tail) {
  return WithScriptQuery(
      "a.id, a.event_name, a.meta_table_id, a.script_id, a.position, "
      "a.created_at, a.version",
      "hook_bindings", tail);
}

// The table ID is read as optional so that NULL, meaning every table, is not turned into an empty
// text.
HookBindingWithScript ScanHook(const sql::Row& row) {
  HookBindingWithScript h;
  static_cast<HookBinding&>(h) = HookBinding{
      sql::AsText(row[0]), sql::AsText(row[1]), sql::AsOptText(row[2]), sql::AsText(row[3]),
      sql::AsInt(row[4]),  sql::AsText(row[5]), sql::AsInt(row[6])};
  static_cast<ScriptRef&>(h) = ScanScriptRef(row, 7);
  return h;
}

}  // namespace

// An absent table ID is stored as NULL, the form ListForEvent searches for. b.version is not
// written, so the column's default applies.
Status HookBindingRepo::Create(const Context& ctx, const HookBinding& b) {
  return db_
      ->Exec(ctx,
             "INSERT INTO hook_bindings (id, event_name, meta_table_id, script_id, position, "
             "created_at) VALUES (?, ?, ?, ?, ?, ?)",
             {b.id, b.event_name, sql::Opt(b.meta_table_id), b.script_id, b.position, b.created_at})
      .Wrap("insert hook binding");
}

Result<std::optional<HookBindingWithScript>> HookBindingRepo::Get(const Context& ctx,
                                                                  std::string_view id) {
  return FindRow<HookBindingWithScript>(*db_, ctx, HookQuery("WHERE a.id = ?"), {sql::Text(id)}, 11,
                                        "get hook binding", ScanHook);
}

// Overwrites all four editable fields, so callers must pass the complete binding: an absent table
// ID widens it to every table. b.version is ignored and not compared with the stored one.
Status HookBindingRepo::Update(const Context& ctx, const HookBinding& b) {
  return ExecByKey(*db_, ctx,
                   "UPDATE hook_bindings SET event_name = ?, meta_table_id = ?, script_id = ?, "
                   "position = ?, version = version + 1 WHERE id = ?",
                   {b.event_name, sql::Opt(b.meta_table_id), b.script_id, b.position, b.id},
                   "update hook binding", kErrHookBindingNotFound);
}

Result<std::vector<HookBindingWithScript>> HookBindingRepo::List(const Context& ctx) {
  return ListRows<HookBindingWithScript>(
      *db_, ctx, HookQuery("ORDER BY a.event_name, a.position, a.created_at, a.rowid"), {}, 11,
      "list hook bindings", "scan hook binding", ScanHook);
}

// NULL needs its own test because "= ?" never matches it. A binding on "t1" is returned for "t1"
// but not for "t2", and one with NULL for both. The two kinds are sorted together, so a binding
// for every table at position 1 comes before a table's own at position 2.
Result<std::vector<HookBindingWithScript>> HookBindingRepo::ListForEvent(
    const Context& ctx, std::string_view event_name, std::string_view table_id) {
  return ListRows<HookBindingWithScript>(
      *db_, ctx,
      HookQuery("WHERE a.event_name = ? AND (a.meta_table_id = ? OR a.meta_table_id IS NULL) "
                "ORDER BY a.position, a.created_at, a.rowid"),
      {sql::Text(event_name), sql::Text(table_id)}, 11, "list hook bindings for event",
      "scan hook binding", ScanHook);
}

Status HookBindingRepo::Delete(const Context& ctx, std::string_view id) {
  return ExecByKey(*db_, ctx, "DELETE FROM hook_bindings WHERE id = ?", {sql::Text(id)},
                   "delete hook binding", kErrHookBindingNotFound);
}

}  // namespace oxvane::metastore
