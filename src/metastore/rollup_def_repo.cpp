/*
 * Writes rollup definitions and reads them back joined with meta_columns, which supplies the names
 * the definitions do not store. ListForTable can answer from the cache, with ReadForTable as the
 * query behind it. Create shares its insert with callers that bring their own transaction. The two
 * dependents listings go the other way, from a column to the rollups that use it.
 */
#include "metastore/rollup_def_repo.h"

#include <unordered_map>

#include "lib/base/random.h"
#include "metastore/common.h"
#include "metastore/meta_cache.h"
#include "metastore/repo_sql.h"
#include "metastore/stored_json.h"

namespace oxvane::metastore {

Status RollupDefRepo::Create(const Context& ctx, const RollupDef& def) const {
  return InsertRollupDef(*db_, ctx, def);
}

Status InsertRollupDef(sql::Executor& ex, const Context& ctx, const RollupDef& def) {
  // Columns are stored by ID only, so after a column is renamed the next database read shows the
  // new name without a write here.
  return ExecWrap(
      ex, ctx,
      "INSERT INTO rollup_defs (id, meta_column_id, child_fk_meta_column_id, "
      "target_meta_column_id, aggregate_fn) VALUES (?, ?, ?, ?, ?)",
      {sql::Text(def.id), sql::Text(def.meta_column_id), sql::Text(def.child_fk_meta_column_id),
       sql::Text(def.target_meta_column_id), sql::Text(def.aggregate_fn)},
      "insert rollup def");
}

Status RollupDefRepo::Update(const Context& ctx, std::string_view column_id,
                             std::string_view child_fk_column_id, std::string_view target_column_id,
                             std::string_view aggregate_fn) const {
  // The arguments follow the placeholders, so `column_id`, the first parameter, is bound last as
  // the WHERE key. The definition keeps its own id and its rollup column.
  return UpdateByColumn(*db_, ctx,
                        "UPDATE rollup_defs SET child_fk_meta_column_id = ?, "
                        "target_meta_column_id = ?, aggregate_fn = ? WHERE meta_column_id = ?",
                        {sql::Text(child_fk_column_id), sql::Text(target_column_id),
                         sql::Text(aggregate_fn), sql::Text(column_id)},
                        "update rollup def");
}

Result<std::vector<RollupDef>> RollupDefRepo::ListForTable(const Context& ctx,
                                                           std::string_view table_id) const {
  // The lambda captures `ctx` and `table_id` by reference, so it is valid only during this call
  // and must not be kept.
  return ListKept(cache_ ? &cache_->rollups : nullptr, table_id,
                  [&] { return ReadForTable(ctx, table_id); });
}

Result<std::vector<RollupDef>> RollupDefRepo::ReadForTable(const Context& ctx,
                                                           std::string_view table_id) const {
  // meta_columns is joined three times: `c` is the rollup column, `fk` the child's foreign key and
  // `t` the aggregated column. These are inner joins, so a definition that has lost one of the
  // three is left out of the list. The filter is on the table that holds the rollup, not on the
  // child table.
  return ListRows<RollupDef>(
      *db_, ctx,
      "SELECT r.id, r.meta_column_id, c.column_name, r.child_fk_meta_column_id, "
      "fk.column_name, fk.meta_table_id, fk.fk_target_column, r.target_meta_column_id, "
      "t.column_name, r.aggregate_fn FROM rollup_defs r "
      "JOIN meta_columns c ON c.id = r.meta_column_id "
      "JOIN meta_columns fk ON fk.id = r.child_fk_meta_column_id "
      "JOIN meta_columns t ON t.id = r.target_meta_column_id "
      "WHERE c.meta_table_id = ?",
      {sql::Text(table_id)}, 10, "list rollup defs", "scan rollup def", [](const sql::Row& r) {
        // The indexes follow the SELECT list. For a rollup "total" that aggregates "amount" over
        // child rows linked by "order_id", r[2] is "total", r[4] "order_id" and r[8] "amount".
        // r[6] is read as optional because a foreign key's target column may be NULL.
        return RollupDef{.id = sql::AsText(r[0]),
                         .meta_column_id = sql::AsText(r[1]),
                         .column_name = sql::AsText(r[2]),
                         .child_fk_meta_column_id = sql::AsText(r[3]),
                         .child_fk_column_name = sql::AsText(r[4]),
                         .child_fk_meta_table_id = sql::AsText(r[5]),
                         .child_fk_target_column = sql::AsOptText(r[6]),
                         .target_meta_column_id = sql::AsText(r[7]),
                         .target_column_name = sql::AsText(r[8]),
                         .aggregate_fn = sql::AsText(r[9])};
      });
}

Result<std::vector<std::string>> RollupDefRepo::ListDependentColumnNames(
    const Context& ctx, std::string_view column_id) const {
  // The names returned are those of the rollups, not of `column_id`. There is one per definition,
  // so rollups of the same name in two tables give that name twice.
  return ListNames(*db_, ctx,
                   "SELECT c.column_name FROM rollup_defs r "
                   "JOIN meta_columns c ON c.id = r.meta_column_id "
                   "WHERE r.child_fk_meta_column_id = ?",
                   {sql::Text(column_id)}, "list dependent rollup columns",
                   "scan dependent rollup column");
}

Result<std::vector<std::string>> RollupDefRepo::ListTargetDependentColumnNames(
    const Context& ctx, std::string_view column_id) const {
  // Differs from ListDependentColumnNames in matching the target instead of the foreign key; a
  // column used as both by one rollup yields it in both listings.
  return ListNames(*db_, ctx,
                   "SELECT c.column_name FROM rollup_defs r "
                   "JOIN meta_columns c ON c.id = r.meta_column_id "
                   "WHERE r.target_meta_column_id = ?",
                   {sql::Text(column_id)}, "list rollup columns aggregating the column",
                   "scan dependent rollup column");
}

}  // namespace oxvane::metastore
