/*
 * Stores and reads the definitions behind computed columns, plus the counters for auto-numbers.
 * The definition rows refer to columns by id only; the table listings join meta_columns to add
 * names and foreign key details, so a definition whose joined column is missing is not returned.
 * Updates find a definition through the column it belongs to and report kErrColumnNotFound when
 * there is none. Writes are single statements, except for child records, which span two tables and
 * use a transaction. The dependent listings answer which computed columns make use of a given
 * column.
 */
#include "metastore/defs_repo.h"

#include <unordered_map>

#include "lib/base/random.h"
#include "metastore/common.h"
#include "metastore/repo_sql.h"
#include "metastore/stored_json.h"

namespace oxvane::metastore {
namespace {

// An update of a definition by its column; no row updated means the column has
// no such definition.
Status UpdateByColumn(sql::Db& db, const Context& ctx, std::string_view sql, const sql::Args& args,
                      std::string_view prefix) {
  auto res = db.Exec(ctx, sql, args);
  // The prefix marks database failures only. A missing definition is reported by the check below
  // instead.
  if (!res.ok()) return res.Wrap(prefix);
  return CheckAffected(*res, kErrColumnNotFound);
}

// Runs a query that yields one text column. The 1 is the expected row width, so a query passed in
// must select the name and nothing else. The two prefixes tell a failed query apart from a row
// that could not be read.
Result<std::vector<std::string>> ListNames(sql::Db& db, const Context& ctx, std::string_view sql,
                                           const sql::Args& args, std::string_view list_prefix,
                                           std::string_view scan_prefix) {
  return ListRows<std::string>(db, ctx, sql, args, 1, list_prefix, scan_prefix,
                               [](const sql::Row& r) { return sql::AsText(r[0]); });
}

}  // namespace

// ---- formulas ----

Status FormulaDefRepo::Create(const Context& ctx, const FormulaDef& def) const {
  // The struct's column_name is left out on purpose of the row: the name lives in meta_columns and
  // is joined in by ListForTable, so a rename needs no change here. The references are stored as
  // JSON text.
  return ExecWrap(*db_, ctx,
                  "INSERT INTO formula_defs (id, meta_column_id, expression, "
                  "referenced_meta_column_ids) VALUES (?, ?, ?, ?)",
                  {sql::Text(def.id), sql::Text(def.meta_column_id), sql::Text(def.expression),
                   EncodeStringList(def.referenced_meta_column_ids)},
                  "insert formula def");
}

// Replaces the expression and its reference list in one statement, so that the two cannot get out
// of step. The expression is not parsed here; the caller must pass the complete list of columns it
// uses, and an empty list clears the old one.
Status FormulaDefRepo::UpdateExpression(const Context& ctx, std::string_view column_id,
                                        std::string_view expression,
                                        std::span<const std::string> referenced_column_ids) const {
  return UpdateByColumn(
      *db_, ctx,
      "UPDATE formula_defs SET expression = ?, referenced_meta_column_ids = ? "
      "WHERE meta_column_id = ?",
      {sql::Text(expression), EncodeStringList(referenced_column_ids), sql::Text(column_id)},
      "update formula def");
}

// Walks the rows itself because decoding the reference list can fail for a row, while the
// callbacks given to ListRows elsewhere return a plain value. The query has no ORDER BY, so
// callers must not rely on the order of the formulas.
Result<std::vector<FormulaDef>> FormulaDefRepo::ListForTable(const Context& ctx,
                                                             std::string_view table_id) const {
  auto rs = db_->Query(ctx,
                       "SELECT f.id, f.meta_column_id, c.column_name, f.expression, "
                       "f.referenced_meta_column_ids FROM formula_defs f "
                       "JOIN meta_columns c ON c.id = f.meta_column_id WHERE c.meta_table_id = ?",
                       {sql::Text(table_id)});
  if (!rs.ok()) return rs.Wrap("list formula defs");
  std::vector<FormulaDef> out;
  if (rs->rows.empty()) return out;
  // The 5 must match the number of selected columns, since the loop reads r[0] to r[4] by
  // position. An empty result has already returned above.
  OX_RETURN_IF_ERROR_WRAP(CheckRowWidth(rs->columns, 5), "scan formula def");
  for (const sql::Row& r : rs->rows) {
    FormulaDef d{.id = sql::AsText(r[0]),
                 .meta_column_id = sql::AsText(r[1]),
                 .column_name = sql::AsText(r[2]),
                 .expression = sql::AsText(r[3]),
                 .referenced_meta_column_ids = {}};
    // There are two layers to unwrap: the outer one holds a decoding error, the inner one is empty
    // when the stored JSON is null. In that second case the list simply stays empty.
    auto refs = DecodeStringList(sql::AsText(r[4]));
    // One unreadable row ends the listing with an error, and the formulas gathered so far are
    // dropped.
    if (!refs.ok()) return refs.Wrap("unmarshal referenced_meta_column_ids");
    if (*refs) d.referenced_meta_column_ids = std::move(**refs);
    out.push_back(std::move(d));
  }
  return out;
}

// ---- lookups ----

Status LookupDefRepo::Create(const Context& ctx, const LookupDef& def) const {
  // Only the ids are stored. The name and foreign key fields of the struct are results of
  // ListForTable and are ignored here.
  return ExecWrap(*db_, ctx,
                  "INSERT INTO lookup_defs (id, meta_column_id, fk_meta_column_id, "
                  "target_meta_column_id) VALUES (?, ?, ?, ?)",
                  {sql::Text(def.id), sql::Text(def.meta_column_id),
                   sql::Text(def.fk_meta_column_id), sql::Text(def.target_meta_column_id)},
                  "insert lookup def");
}

// Both references are overwritten together, so a caller changing just one must pass the current
// value of the other. The column id is bound last, to match the WHERE clause.
Status LookupDefRepo::Update(const Context& ctx, std::string_view column_id,
                             std::string_view fk_column_id,
                             std::string_view target_column_id) const {
  return UpdateByColumn(
      *db_, ctx,
      "UPDATE lookup_defs SET fk_meta_column_id = ?, target_meta_column_id = ? "
      "WHERE meta_column_id = ?",
      {sql::Text(fk_column_id), sql::Text(target_column_id), sql::Text(column_id)},
      "update lookup def");
}

// Joins meta_columns three times: c is the lookup column itself, fk the foreign key it follows,
// and t the column it shows. For a lookup orders.customer_name these are customer_name,
// customer_id and customers.name. They are inner joins, so all three columns must exist for the
// lookup to be listed.
Result<std::vector<LookupDef>> LookupDefRepo::ListForTable(const Context& ctx,
                                                           std::string_view table_id) const {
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
        // Fields are read by position and must follow the SELECT order; a new column also means
        // raising the 9 above. The two foreign key target fields are optional because a column
        // need not have such a target.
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

// Lists the lookups that follow the given foreign key. A column that is merely shown by a lookup
// is not matched here; ListTargetDependentColumnNames covers that use, so finding every use of a
// column takes both calls.
Result<std::vector<std::string>> LookupDefRepo::ListDependentColumnNames(
    const Context& ctx, std::string_view column_id) const {
  return ListNames(*db_, ctx,
                   "SELECT c.column_name FROM lookup_defs l "
                   "JOIN meta_columns c ON c.id = l.meta_column_id WHERE l.fk_meta_column_id = ?",
                   {sql::Text(column_id)}, "list dependent lookup columns",
                   "scan dependent lookup column");
}

// The counterpart for the shown column: given customers.name, it returns the lookups on other
// tables that display it, whatever foreign key they go through.
Result<std::vector<std::string>> LookupDefRepo::ListTargetDependentColumnNames(
    const Context& ctx, std::string_view column_id) const {
  return ListNames(*db_, ctx,
                   "SELECT c.column_name FROM lookup_defs l "
                   "JOIN meta_columns c ON c.id = l.meta_column_id "
                   "WHERE l.target_meta_column_id = ?",
                   {sql::Text(column_id)}, "list lookup columns showing the column",
                   "scan dependent lookup column");
}

// ---- rollups ----

Status RollupDefRepo::Create(const Context& ctx, const RollupDef& def) const {
  // The aggregate function is stored as the text given, such as SUM, and ListForTable returns it
  // unchanged.
  return ExecWrap(
      *db_, ctx,
      "INSERT INTO rollup_defs (id, meta_column_id, child_fk_meta_column_id, "
      "target_meta_column_id, aggregate_fn) VALUES (?, ?, ?, ?, ?)",
      {sql::Text(def.id), sql::Text(def.meta_column_id), sql::Text(def.child_fk_meta_column_id),
       sql::Text(def.target_meta_column_id), sql::Text(def.aggregate_fn)},
      "insert rollup def");
}

// Overwrites the key, the target and the function together. To change SUM to COUNT alone, the
// caller passes the two current column ids again.
Status RollupDefRepo::Update(const Context& ctx, std::string_view column_id,
                             std::string_view child_fk_column_id, std::string_view target_column_id,
                             std::string_view aggregate_fn) const {
  return UpdateByColumn(*db_, ctx,
                        "UPDATE rollup_defs SET child_fk_meta_column_id = ?, "
                        "target_meta_column_id = ?, aggregate_fn = ? WHERE meta_column_id = ?",
                        {sql::Text(child_fk_column_id), sql::Text(target_column_id),
                         sql::Text(aggregate_fn), sql::Text(column_id)},
                        "update rollup def");
}

// Works like the lookup listing but in the other direction. The foreign key belongs to the child
// table, so fk.meta_table_id names the table whose rows are aggregated. For a rollup
// customers.total over orders.amount, the key is orders.customer_id and the child table is orders.
Result<std::vector<RollupDef>> RollupDefRepo::ListForTable(const Context& ctx,
                                                           std::string_view table_id) const {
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
        // The child table id is read as plain text because it is the table that owns the key
        // column, whereas the key's target column may be absent and is therefore optional.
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

// Lists the rollups that reach their child rows through the given foreign key. Use as the
// aggregated column is reported by the next method only.
Result<std::vector<std::string>> RollupDefRepo::ListDependentColumnNames(
    const Context& ctx, std::string_view column_id) const {
  return ListNames(*db_, ctx,
                   "SELECT c.column_name FROM rollup_defs r "
                   "JOIN meta_columns c ON c.id = r.meta_column_id "
                   "WHERE r.child_fk_meta_column_id = ?",
                   {sql::Text(column_id)}, "list dependent rollup columns",
                   "scan dependent rollup column");
}

// Lists the rollups that aggregate the given column. For orders.amount this finds customers.total,
// which the method above would not.
Result<std::vector<std::string>> RollupDefRepo::ListTargetDependentColumnNames(
    const Context& ctx, std::string_view column_id) const {
  return ListNames(*db_, ctx,
                   "SELECT c.column_name FROM rollup_defs r "
                   "JOIN meta_columns c ON c.id = r.meta_column_id "
                   "WHERE r.target_meta_column_id = ?",
                   {sql::Text(column_id)}, "list rollup columns aggregating the column",
                   "scan dependent rollup column");
}

// ---- child records ----

namespace {

// Takes an Executor so that Create and Update can run it inside their own transaction. Running it
// on the database directly would separate the column rows from the definition they belong to.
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

// Writes the definition and its shown columns in one transaction. Any error returns before the
// commit, and then neither the definition nor the columns inserted so far are kept.
Status ChildRecordsDefRepo::Create(const Context& ctx, const ChildRecordsDef& def) const {
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  OX_RETURN_IF_ERROR(ExecWrap(
      *tx, ctx,
      "INSERT INTO child_records_defs (id, meta_column_id, "
      "child_fk_meta_column_id) VALUES (?, ?, ?)",
      {sql::Text(def.id), sql::Text(def.meta_column_id), sql::Text(def.child_fk_meta_column_id)},
      "insert child records def"));
  // The definition's own id is used as the parent, whatever child_records_def_id a column carries.
  // Row ids and positions are taken from the caller, so ids must be distinct; Update generates
  // both itself.
  for (const ChildRecordsDefColumn& c : def.columns) {
    OX_RETURN_IF_ERROR(
        InsertShownColumn(*tx, ctx, c.id, def.id, c.target_meta_column_id, c.ordinal_position));
  }
  OX_RETURN_IF_ERROR_WRAP(tx->Commit(), "commit child records def");
  return Status();
}

// Changes the foreign key and replaces the list of shown columns in one transaction, so that a
// failure halfway leaves the old key and the old list in place.
Status ChildRecordsDefRepo::Update(const Context& ctx, std::string_view column_id,
                                   std::string_view child_fk_column_id,
                                   std::span<const std::string> target_column_ids) const {
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  auto res = tx->Exec(ctx,
                      "UPDATE child_records_defs SET child_fk_meta_column_id = ? "
                      "WHERE meta_column_id = ?",
                      {sql::Text(child_fk_column_id), sql::Text(column_id)});
  if (!res.ok()) return res.Wrap("update child records def");
  // Checked before the shown columns are touched: for a column without a child records definition
  // the call ends here with nothing changed.
  OX_RETURN_IF_ERROR(CheckAffected(*res, kErrColumnNotFound));
  // The shown columns refer to the definition by its id, while the caller knows only the column
  // id, so the id is looked up within the same transaction.
  auto rs = tx->Query(ctx, "SELECT id FROM child_records_defs WHERE meta_column_id = ?",
                      {sql::Text(column_id)});
  if (!rs.ok()) return rs.Wrap("look up child records def id");
  // Guards the access to the first row just below.
  if (rs->rows.empty()) return Status::Of(kErrColumnNotFound);
  const std::string def_id = sql::AsText(rs->rows[0][0]);
  // The old rows must go before the new ones are inserted, otherwise the two lists would be mixed.
  // With an empty new list, the definition simply ends up showing no columns.
  OX_RETURN_IF_ERROR(
      ExecWrap(*tx, ctx, "DELETE FROM child_records_def_columns WHERE child_records_def_id = ?",
               {sql::Text(def_id)}, "delete existing child records def columns"));
  // The place in the span becomes the stored position, counted from 0, and each row gets a new id.
  // Ids from before the update are no longer valid.
  for (size_t i = 0; i < target_column_ids.size(); ++i) {
    OX_RETURN_IF_ERROR(InsertShownColumn(*tx, ctx, NewUUID(), def_id, target_column_ids[i],
                                         static_cast<int64_t>(i)));
  }
  OX_RETURN_IF_ERROR_WRAP(tx->Commit(), "commit child records def update");
  return Status();
}

// Loads the definitions and then all their shown columns with a second query, and matches them up
// in memory. This takes two queries however many definitions the table has.
Result<std::vector<ChildRecordsDef>> ChildRecordsDefRepo::ListForTable(
    const Context& ctx, std::string_view table_id) const {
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
            // The column list starts out empty and is filled from the second query.
            return ChildRecordsDef{.id = sql::AsText(r[0]),
                                   .meta_column_id = sql::AsText(r[1]),
                                   .column_name = sql::AsText(r[2]),
                                   .child_fk_meta_column_id = sql::AsText(r[3]),
                                   .child_fk_column_name = sql::AsText(r[4]),
                                   .child_fk_meta_table_id = sql::AsText(r[5]),
                                   .child_fk_target_column = sql::AsOptText(r[6]),
                                   .columns = {}};
          }));
  // Without definitions there is nothing to attach columns to, so the second query is skipped.
  if (defs.empty()) return defs;
  // Selects by the table that owns the definition, not by the table of the shown column. Sorting
  // by position within each definition means that appending rows in the order they arrive gives
  // the right column order. A shown column whose target is gone drops out alone, and its
  // definition is still listed.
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
  // The map points into defs, so that vector must not grow or be reordered while the map is in
  // use.
  std::unordered_map<std::string, ChildRecordsDef*> by_id;
  for (ChildRecordsDef& d : defs) by_id.emplace(d.id, &d);
  for (ChildRecordsDefColumn& c : shown) {
    // A shown column can lack a listed definition: the first query also requires the foreign key
    // column to exist, the second does not, and the two do not share a transaction. Such rows are
    // skipped.
    if (auto it = by_id.find(c.child_records_def_id); it != by_id.end()) {
      it->second->columns.push_back(std::move(c));
    }
  }
  return defs;
}

// Covers both uses of a column in one call, unlike lookups and rollups, which have a method for
// each. The first half matches the foreign key, the second the shown columns, so the id is bound
// twice. UNION removes duplicates: a column that is both key and shown column of "orders" yields
// that name once, where UNION ALL would repeat it.
Result<std::vector<std::string>> ChildRecordsDefRepo::ListDependentColumnNames(
    const Context& ctx, std::string_view column_id) const {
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

// ---- auto-number counters ----

Status AutoNumberDefRepo::Create(const Context& ctx, std::string_view id,
                                 std::string_view column_id, int64_t next_value,
                                 std::string_view created_at) const {
  // The stored next_value is the number the first claim will return, so a counter created with 1
  // starts at 1.
  return ExecWrap(*db_, ctx,
                  "INSERT INTO auto_number_defs (id, meta_column_id, next_value, created_at) "
                  "VALUES (?, ?, ?, ?)",
                  {sql::Text(id), sql::Text(column_id), next_value, sql::Text(created_at)},
                  "insert auto_number def");
}

// Increments the counter and reads the claimed number in a single statement, so that concurrent
// callers cannot receive the same one. RETURNING sees the row after the update, hence the minus
// one: with 3 stored, the row becomes 4 and the caller gets 3. Nothing here gives a number back,
// so a claim that goes unused leaves a gap.
Result<int64_t> AutoNumberDefRepo::ClaimNext(const Context& ctx, std::string_view column_id) const {
  // Sent through Query although it is an update, because the claimed number comes back as a result
  // row.
  auto rs = db_->Query(ctx,
                       "UPDATE auto_number_defs SET next_value = next_value + 1 "
                       "WHERE meta_column_id = ? RETURNING next_value - 1",
                       {sql::Text(column_id)});
  if (!rs.ok()) return rs.Wrap("claim next auto_number value");
  // No row returned means that the column has no counter, and none is created for it.
  if (rs->rows.empty()) return Status::Of(kErrColumnNotFound);
  return sql::AsInt(rs->rows[0][0]);
}

}  // namespace oxvane::metastore
