/*
 * Keeps, in lookup_defs, which foreign-key column and which target column each lookup column uses,
 * and reads that back by table or by the columns involved. Creation goes through a free function
 * taking any executor, so the same insert can run inside a caller's transaction. The listing by
 * table is served through the cache when one was given; the two dependency queries go to the
 * database on each call. The writes do not touch the cache themselves, which relies on its
 * versions to notice a change.
 */
#include "metastore/lookup_def_repo.h"

#include <unordered_map>

#include "lib/base/random.h"
#include "metastore/common.h"
#include "metastore/meta_cache.h"
#include "metastore/repo_sql.h"
#include "metastore/stored_json.h"

namespace oxvane::metastore {

Status LookupDefRepo::Create(const Context& ctx, const LookupDef& def) const {
  return InsertLookupDef(*db_, ctx, def);
}

Status InsertLookupDef(sql::Executor& ex, const Context& ctx, const LookupDef& def) {
  // Values bind by position. The last two are both column IDs held as text, so swapping them would
  // compile and store the target as the foreign key.
  return ExecWrap(ex, ctx,
                  "INSERT INTO lookup_defs (id, meta_column_id, fk_meta_column_id, "
                  "target_meta_column_id) VALUES (?, ?, ?, ?)",
                  {sql::Text(def.id), sql::Text(def.meta_column_id),
                   sql::Text(def.fk_meta_column_id), sql::Text(def.target_meta_column_id)},
                  "insert lookup def");
}

Status LookupDefRepo::Update(const Context& ctx, std::string_view column_id,
                             std::string_view fk_column_id,
                             std::string_view target_column_id) const {
  // The key column binds last because its placeholder stands in the WHERE clause, although it is
  // the first parameter of the method.
  return UpdateByColumn(
      *db_, ctx,
      "UPDATE lookup_defs SET fk_meta_column_id = ?, target_meta_column_id = ? "
      "WHERE meta_column_id = ?",
      {sql::Text(fk_column_id), sql::Text(target_column_id), sql::Text(column_id)},
      "update lookup def");
}

Result<std::vector<LookupDef>> LookupDefRepo::ListForTable(const Context& ctx,
                                                           std::string_view table_id) const {
  // The table ID is the cache key. The lambda captures by reference, which is fine because it is
  // only used during this call.
  return ListKept(cache_ ? &cache_->lookups : nullptr, table_id,
                  [&] { return ReadForTable(ctx, table_id); });
}

Result<std::vector<LookupDef>> LookupDefRepo::ReadForTable(const Context& ctx,
                                                           std::string_view table_id) const {
  // The filter is on the lookup column's own table, so a lookup in another table that merely shows
  // a column of this one is not listed. The inner joins drop a definition as soon as one of its
  // three columns is gone.
  return ListRows<LookupDef>(
      *db_, ctx,
      "SELECT l.id, l.meta_column_id, c.column_name, l.fk_meta_column_id, fk.column_name, "
      "fk.fk_target_table_id, fk.fk_target_column, l.target_meta_column_id, t.column_name "
      "FROM lookup_defs l "
      "JOIN meta_columns c ON c.id = l.meta_column_id "
      "JOIN meta_columns fk ON fk.id = l.fk_meta_column_id "
      "JOIN meta_columns t ON t.id = l.target_meta_column_id "
      "WHERE c.meta_table_id = ?",
      {sql::Text(table_id)}, 9, "list lookup defs", "scan lookup def", [](const sql::Row& r) {
        // Indexes follow the select list, 0 to 8 for the width of 9 given above. The two
        // foreign-key target fields are read as optional because meta_columns may hold NULL there.
        return LookupDef{.id = sql::AsText(r[0]),
                         .meta_column_id = sql::AsText(r[1]),
                         .column_name = sql::AsText(r[2]),
                         .fk_meta_column_id = sql::AsText(r[3]),
                         .fk_column_name = sql::AsText(r[4]),
                         .fk_target_table_id = sql::AsOptText(r[5]),
                         .fk_target_column = sql::AsOptText(r[6]),
                         .target_meta_column_id = sql::AsText(r[7]),
                         .target_column_name = sql::AsText(r[8])};
      });
}

Result<std::vector<std::string>> LookupDefRepo::ListDependentColumnNames(
    const Context& ctx, std::string_view column_id) const {
  return ListNames(*db_, ctx,
                   "SELECT c.column_name FROM lookup_defs l "
                   "JOIN meta_columns c ON c.id = l.meta_column_id WHERE l.fk_meta_column_id = ?",
                   {sql::Text(column_id)}, "list dependent lookup columns",
                   "scan dependent lookup column");
}

Result<std::vector<std::string>> LookupDefRepo::ListTargetDependentColumnNames(
    const Context& ctx, std::string_view column_id) const {
  return ListNames(*db_, ctx,
                   "SELECT c.column_name FROM lookup_defs l "
                   "JOIN meta_columns c ON c.id = l.meta_column_id "
                   "WHERE l.target_meta_column_id = ?",
                   {sql::Text(column_id)}, "list lookup columns showing the column",
                   "scan dependent lookup column");
}

}  // namespace oxvane::metastore
