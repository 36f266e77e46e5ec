/*
 * Writes computed columns together with what defines them, one transaction per operation, so a
 * column is not stored without its definition. Create and CreateLinkPair read the names already on
 * the table, let Place check the new name and set the position, then insert the column before the
 * definition that refers to it. The update methods change the definition first and the column's
 * ui_type second. EnableAutoNumber adds a counter and then changes the field kind of an existing
 * column. A return before the commit undoes the whole operation.
 */
#include "metastore/computed_column_repo.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "lib/base/random.h"
#include "metastore/common.h"
#include "metastore/repo_sql.h"
#include "metastore/sync_merge.h"

namespace oxvane::metastore {
namespace {

// The names of a table's columns, all a name check and a position need.
Result<std::vector<MetaColumn>> TableNames(sql::Executor& ex, const Context& ctx,
                                           std::string_view table_id) {
  // Only the two names are filled in and the other fields keep their defaults, so these records
  // serve for checks and counting and must not be written back.
  return ListRows<MetaColumn>(
      ex, ctx, "SELECT column_name, display_name FROM meta_columns WHERE meta_table_id = ?",
      {sql::Text(table_id)}, 2, "list columns", "scan column", [](const sql::Row& r) {
        MetaColumn c;
        c.column_name = sql::AsText(r[0]);
        c.display_name = sql::AsOptText(r[1]);
        return c;
      });
}

// Places `column` after the `existing` columns of its table, refusing a name
// that is taken.
Status Place(MetaColumn& column, std::span<const MetaColumn> existing) {
  // The check comes first, so a refused column keeps its positions. Positions start at 1: with
  // three existing columns the new one gets 4 for both ordinal_position and display_position.
  if (NameTaken(existing, column.column_name)) return Status::Of(kErrDuplicateColumnName);
  column.ordinal_position = static_cast<int64_t>(existing.size()) + 1;
  column.display_position = column.ordinal_position;
  return Status();
}

Status InsertColumn(sql::Executor& tx, const Context& ctx, const MetaColumn& c) {
  return ExecWrap(tx, ctx, kInsertMetaColumnSql, MetaColumnInsertArgs(c),
                  fmt::format("insert computed meta_column {}", c.column_name));
}

// These overloads let the std::visit in Create choose the insert by the type of the definition. A
// new alternative in ColumnDefinition needs an overload here, or Create will not compile.
Status InsertDefinition(sql::Executor& tx, const Context& ctx, const FormulaDef& d) {
  return InsertFormulaDef(tx, ctx, d);
}
Status InsertDefinition(sql::Executor& tx, const Context& ctx, const LookupDef& d) {
  return InsertLookupDef(tx, ctx, d);
}
Status InsertDefinition(sql::Executor& tx, const Context& ctx, const RollupDef& d) {
  return InsertRollupDef(tx, ctx, d);
}
Status InsertDefinition(sql::Executor& tx, const Context& ctx, const ChildRecordsDef& d) {
  return InsertChildRecordsDef(tx, ctx, d);
}

// Runs in the caller's transaction after the definition was updated; if no column has this ID, the
// kErrColumnNotFound it returns makes the caller give up that update as well.
Status SetUIType(sql::Executor& tx, const Context& ctx, std::string_view column_id,
                 const schema::ColumnUIType& ui_type) {
  return ExecByKey(tx, ctx, "UPDATE meta_columns SET ui_type = ? WHERE id = ?",
                   {sql::Text(ui_type.text()), sql::Text(column_id)}, "set column ui_type",
                   kErrColumnNotFound);
}

}  // namespace

// A name is taken if it equals either a column's stored name or its effective name, so a new
// column cannot be confused with an existing one under either. The stored name is compared
// exactly, case included: "Total" does not clash with a stored "total". An empty span gives false.
bool NameTaken(std::span<const MetaColumn> columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(), [&](const MetaColumn& c) {
    return c.column_name == name || c.EffectiveName() == name;
  });
}

// The ID is made here, before anything is stored, so definitions can refer to the column at once.
// Positions are left alone because they depend on the table's other columns; Place sets them
// inside the transaction.
MetaColumn NewComputedColumn(std::string_view table_id, std::string_view name, FieldKind field_kind,
                             schema::ColumnUIType ui_type) {
  MetaColumn c;
  c.id = NewUUID();
  c.meta_table_id = std::string(table_id);
  c.column_name = std::string(name);
  c.db_data_type = "virtual";
  c.ui_type = std::move(ui_type);
  c.is_nullable = true;
  c.field_kind = field_kind;
  return c;
}

Result<MetaColumn> ComputedColumnRepo::Create(const Context& ctx, MetaColumn column,
                                              const ColumnDefinition& def) const {
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  // Read through the transaction rather than the shared handle, so the name check and the insert
  // belong to one unit of work.
  OX_ASSIGN_OR_RETURN(std::vector<MetaColumn> existing, TableNames(*tx, ctx, column.meta_table_id));
  OX_RETURN_IF_ERROR(Place(column, existing));
  OX_RETURN_IF_ERROR(InsertColumn(*tx, ctx, column));
  // The visitor takes its argument by value because def is const: the copy gets the new column's
  // ID, and whatever meta_column_id the caller had set is ignored.
  OX_RETURN_IF_ERROR(std::visit(
      [&](auto d) {
        d.meta_column_id = column.id;
        return InsertDefinition(*tx, ctx, d);
      },
      def));
  OX_RETURN_IF_ERROR_WRAP(tx->Commit(), "commit computed column");
  // Returned because Place has changed it: the caller's own copy lacks the stored positions.
  return column;
}

Result<std::pair<MetaColumn, MetaColumn>> ComputedColumnRepo::CreateLinkPair(const Context& ctx,
                                                                             MetaColumn a,
                                                                             MetaColumn b,
                                                                             LinkDef link) const {
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  OX_ASSIGN_OR_RETURN(std::vector<MetaColumn> a_existing, TableNames(*tx, ctx, a.meta_table_id));
  std::vector<MetaColumn> b_existing;
  // When both ends lie on one table, the list already read serves for both and the second query is
  // saved.
  if (b.meta_table_id == a.meta_table_id) {
    b_existing = a_existing;
  } else {
    OX_ASSIGN_OR_RETURN(b_existing, TableNames(*tx, ctx, b.meta_table_id));
  }
  OX_RETURN_IF_ERROR(Place(a, a_existing));
  OX_RETURN_IF_ERROR(Place(b, b_existing));
  // On one table the two new columns must not answer to one name either.
  if (a.meta_table_id == b.meta_table_id && a.column_name == b.column_name) {
    return Status::Of(kErrDuplicateColumnName);
  }
  // Both columns go in before the link definition, which names them by ID.
  OX_RETURN_IF_ERROR(InsertColumn(*tx, ctx, a));
  OX_RETURN_IF_ERROR(InsertColumn(*tx, ctx, b));
  // The four ends are taken from the columns just stored, so values the caller put in link for
  // them are overwritten; side a stays a and side b stays b.
  link.meta_table_a_id = a.meta_table_id;
  link.meta_column_a_id = a.id;
  link.meta_table_b_id = b.meta_table_id;
  link.meta_column_b_id = b.id;
  OX_RETURN_IF_ERROR(InsertLinkDef(*tx, ctx, link));
  OX_RETURN_IF_ERROR_WRAP(tx->Commit(), "commit links columns");
  return std::pair{std::move(a), std::move(b)};
}

Status ComputedColumnRepo::UpdateLookup(const Context& ctx, std::string_view column_id,
                                        const schema::ColumnUIType& ui_type,
                                        std::string_view fk_column_id,
                                        std::string_view target_column_id) const {
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  // Updating the definition first also checks the kind of column: one without a lookup definition
  // matches no row and fails with kErrColumnNotFound before its ui_type is touched.
  OX_RETURN_IF_ERROR(
      ExecByKey(*tx, ctx,
                "UPDATE lookup_defs SET fk_meta_column_id = ?, target_meta_column_id = ? "
                "WHERE meta_column_id = ?",
                {sql::Text(fk_column_id), sql::Text(target_column_id), sql::Text(column_id)},
                "update lookup def", kErrColumnNotFound));
  OX_RETURN_IF_ERROR(SetUIType(*tx, ctx, column_id, ui_type));
  OX_RETURN_IF_ERROR_WRAP(tx->Commit(), "commit lookup update");
  return Status();
}

Status ComputedColumnRepo::UpdateRollup(const Context& ctx, std::string_view column_id,
                                        const schema::ColumnUIType& ui_type,
                                        std::string_view child_fk_column_id,
                                        std::string_view target_column_id,
                                        std::string_view aggregate_fn) const {
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  // Works as in UpdateLookup: a column without a rollup definition stops here, and a failure in
  // SetUIType undoes the new foreign key, target and aggregate.
  OX_RETURN_IF_ERROR(ExecByKey(*tx, ctx,
                               "UPDATE rollup_defs SET child_fk_meta_column_id = ?, "
                               "target_meta_column_id = ?, aggregate_fn = ? "
                               "WHERE meta_column_id = ?",
                               {sql::Text(child_fk_column_id), sql::Text(target_column_id),
                                sql::Text(aggregate_fn), sql::Text(column_id)},
                               "update rollup def", kErrColumnNotFound));
  OX_RETURN_IF_ERROR(SetUIType(*tx, ctx, column_id, ui_type));
  OX_RETURN_IF_ERROR_WRAP(tx->Commit(), "commit rollup update");
  return Status();
}

Status ComputedColumnRepo::EnableAutoNumber(const Context& ctx, std::string_view counter_id,
                                            std::string_view column_id, int64_t next_value,
                                            std::string_view created_at) const {
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  OX_RETURN_IF_ERROR(InsertAutoNumberDef(*tx, ctx, counter_id, column_id, next_value, created_at));
  // The counter is already inserted at this point but not committed, so if no column matches, the
  // error returned here discards the counter too. Otherwise the counter and the new field kind
  // become visible together.
  OX_RETURN_IF_ERROR(ExecByKey(*tx, ctx, "UPDATE meta_columns SET field_kind = ? WHERE id = ?",
                               {sql::Text(kFieldKindAutoNumber), sql::Text(column_id)},
                               "set column field_kind", kErrColumnNotFound));
  OX_RETURN_IF_ERROR_WRAP(tx->Commit(), "commit auto_number");
  return Status();
}

}  // namespace oxvane::metastore
