/*
 * Stores child-records definitions in child_records_defs and their shown columns in
 * child_records_def_columns, and reads them back with names joined from meta_columns. Create and
 * Update each write both tables in one transaction, so an error returned before the commit leaves
 * neither table changed. ListForTable goes through the cache's child_records list when a cache was
 * given, with ReadForTable as the source of the rows. ListDependentColumnNames queries the
 * database directly.
 */
#include "metastore/child_records_def_repo.h"

#include <unordered_map>

#include "lib/base/random.h"
#include "metastore/common.h"
#include "metastore/meta_cache.h"
#include "metastore/repo_sql.h"
#include "metastore/stored_json.h"

namespace oxvane::metastore {
namespace {

// Takes the row's ID from the caller because the two users differ: InsertChildRecordsDef keeps the
// IDs already in the definition, while Update makes new ones.
Status InsertShownColumn(sql::Executor& tx, const Context& ctx, std::string_view id,
                         std::string_view def_id, std::string_view target_column_id,
                         int64_t ordinal) {
  return ExecWrap(tx, ctx,
                  "INSERT INTO child_records_def_columns (id, child_records_def_id, "
                  "target_meta_column_id, ordinal_position) VALUES (?, ?, ?, ?)",
                  {sql::Text(id), sql::Text(def_id), sql::Text(target_column_id), ordinal},
                  "insert child records def column");
}

}  // namespace

Status InsertChildRecordsDef(sql::Executor& tx, const Context& ctx, const ChildRecordsDef& def) {
  OX_RETURN_IF_ERROR(ExecWrap(
      tx, ctx,
      "INSERT INTO child_records_defs (id, meta_column_id, "
      "child_fk_meta_column_id) VALUES (?, ?, ?)",
      {sql::Text(def.id), sql::Text(def.meta_column_id), sql::Text(def.child_fk_meta_column_id)},
      "insert child records def"));
  // IDs and ordinals are stored as the entries carry them, without renumbering, so the caller sets
  // the display order. With no entries only the definition row is written.
  for (const ChildRecordsDefColumn& c : def.columns) {
    OX_RETURN_IF_ERROR(
        InsertShownColumn(tx, ctx, c.id, def.id, c.target_meta_column_id, c.ordinal_position));
  }
  return Status();
}

Status ChildRecordsDefRepo::Create(const Context& ctx, const ChildRecordsDef& def) const {
  // The transaction rolls back when destroyed, so a failed insert of the third shown column also
  // removes the definition and the first two.
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  OX_RETURN_IF_ERROR(InsertChildRecordsDef(*tx, ctx, def));
  OX_RETURN_IF_ERROR_WRAP(tx->Commit(), "commit child records def");
  return Status();
}

Status ChildRecordsDefRepo::Update(const Context& ctx, std::string_view column_id,
                                   std::string_view child_fk_column_id,
                                   std::span<const std::string> target_column_ids) const {
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  auto res = tx->Exec(ctx,
                      "UPDATE child_records_defs SET child_fk_meta_column_id = ? "
                      "WHERE meta_column_id = ?",
                      {sql::Text(child_fk_column_id), sql::Text(column_id)});
  if (!res.ok()) return res.Wrap("update child records def");
  // Stops before the shown columns are touched when the column has no definition. SQLite counts
  // matched rows whether or not their values differ, so saving the same foreign key again still
  // passes.
  OX_RETURN_IF_ERROR(CheckAffected(*res, kErrColumnNotFound));
  // Callers know the definition by its column, but the shown columns refer to the definition's own
  // ID, so it is looked up inside the same transaction.
  auto rs = tx->Query(ctx, "SELECT id FROM child_records_defs WHERE meta_column_id = ?",
                      {sql::Text(column_id)});
  if (!rs.ok()) return rs.Wrap("look up child records def id");
  if (rs->rows.empty()) return Status::Of(kErrColumnNotFound);
  const std::string def_id = sql::AsText(rs->rows[0][0]);
  // The old set goes before the new one is written, so nothing of it is merged. An empty
  // target_column_ids therefore leaves a definition that shows no columns.
  OX_RETURN_IF_ERROR(
      ExecWrap(*tx, ctx, "DELETE FROM child_records_def_columns WHERE child_records_def_id = ?",
               {sql::Text(def_id)}, "delete existing child records def columns"));
  // The order of the span becomes the display order: targets {x, y} are stored with ordinals 0 and
  // 1.
  for (size_t i = 0; i < target_column_ids.size(); ++i) {
    OX_RETURN_IF_ERROR(InsertShownColumn(*tx, ctx, NewUUID(), def_id, target_column_ids[i],
                                         static_cast<int64_t>(i)));
  }
  OX_RETURN_IF_ERROR_WRAP(tx->Commit(), "commit child records def update");
  return Status();
}

Result<std::vector<ChildRecordsDef>> ChildRecordsDefRepo::ListForTable(
    const Context& ctx, std::string_view table_id) const {
  // The lambda captures ctx and table_id by reference, so it may only run during this call and
  // must not be stored.
  return ListKept(cache_ ? &cache_->child_records : nullptr, table_id,
                  [&] { return ReadForTable(ctx, table_id); });
}

Result<std::vector<ChildRecordsDef>> ChildRecordsDefRepo::ReadForTable(
    const Context& ctx, std::string_view table_id) const {
  // Here c is the column that holds the definition, on the table asked for, and fk is the foreign
  // key column, whose own table is returned as child_fk_meta_table_id. The 7 is the number of
  // selected columns and must change together with the SELECT list and the r[0] to r[6] reads
  // below. Only fk_target_column is read as optional.
  OX_ASSIGN_OR_RETURN(
      auto defs,
      ListRows<ChildRecordsDef>(
          *db_, ctx,
          "SELECT d.id, d.meta_column_id, c.column_name, d.child_fk_meta_column_id, "
          "fk.column_name, fk.meta_table_id, fk.fk_target_column FROM child_records_defs d "
          "JOIN meta_columns c ON c.id = d.meta_column_id "
          "JOIN meta_columns fk ON fk.id = d.child_fk_meta_column_id "
          "WHERE c.meta_table_id = ?",
          {sql::Text(table_id)}, 7, "list child records defs", "scan child records def",
          [](const sql::Row& r) {
            return ChildRecordsDef{.id = sql::AsText(r[0]),
                                   .meta_column_id = sql::AsText(r[1]),
                                   .column_name = sql::AsText(r[2]),
                                   .child_fk_meta_column_id = sql::AsText(r[3]),
                                   .child_fk_column_name = sql::AsText(r[4]),
                                   .child_fk_meta_table_id = sql::AsText(r[5]),
                                   .child_fk_target_column = sql::AsOptText(r[6]),
                                   .columns = {}};
          }));
  if (defs.empty()) return defs;
  // One query fetches the shown columns of all the table's definitions instead of one query per
  // definition. Sorting by ordinal within each definition matters: the rows are appended below in
  // the order they arrive, and that becomes the display order.
  OX_ASSIGN_OR_RETURN(
      auto shown,
      ListRows<ChildRecordsDefColumn>(
          *db_, ctx,
          "SELECT dc.id, dc.child_records_def_id, dc.target_meta_column_id, t.column_name, "
          "dc.ordinal_position FROM child_records_def_columns dc "
          "JOIN meta_columns t ON t.id = dc.target_meta_column_id "
          "JOIN child_records_defs d ON d.id = dc.child_records_def_id "
          "JOIN meta_columns c ON c.id = d.meta_column_id "
          "WHERE c.meta_table_id = ? ORDER BY dc.child_records_def_id, dc.ordinal_position",
          {sql::Text(table_id)}, 5, "list child records def columns",
          "scan child records def column", [](const sql::Row& r) {
            return ChildRecordsDefColumn{.id = sql::AsText(r[0]),
                                         .child_records_def_id = sql::AsText(r[1]),
                                         .target_meta_column_id = sql::AsText(r[2]),
                                         .target_column_name = sql::AsText(r[3]),
                                         .ordinal_position = sql::AsInt(r[4])};
          }));
  // The map points into defs, so defs must not grow, shrink or be reordered while by_id is in use.
  std::unordered_map<std::string, ChildRecordsDef*> by_id;
  for (ChildRecordsDef& d : defs) by_id.emplace(d.id, &d);
  for (ChildRecordsDefColumn& c : shown) {
    // The two queries do not share a transaction, so a row may name a definition that the first
    // query did not return; such a row is dropped.
    if (auto it = by_id.find(c.child_records_def_id); it != by_id.end()) {
      it->second->columns.push_back(std::move(c));
    }
  }
  return defs;
}

Result<std::vector<std::string>> ChildRecordsDefRepo::ListDependentColumnNames(
    const Context& ctx, std::string_view column_id) const {
  // The first half finds uses as foreign key, the second uses as shown column, which is why
  // column_id is bound twice. UNION drops repeats: a definition that both follows the column and
  // shows it gives its name once, and so do equal names from different tables.
  return ListNames(*db_, ctx,
                   "SELECT c.column_name FROM child_records_defs d "
                   "JOIN meta_columns c ON c.id = d.meta_column_id "
                   "WHERE d.child_fk_meta_column_id = ? "
                   "UNION "
                   "SELECT c.column_name FROM child_records_def_columns dc "
                   "JOIN child_records_defs d ON d.id = dc.child_records_def_id "
                   "JOIN meta_columns c ON c.id = d.meta_column_id "
                   "WHERE dc.target_meta_column_id = ?",
                   {sql::Text(column_id), sql::Text(column_id)},
                   "list dependent child records columns", "scan dependent child records column");
}

}  // namespace oxvane::metastore
