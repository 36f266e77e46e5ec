/*
 * Reads and writes the stored description of tables and their columns. Column reads share one
 * select list and one row reader, and two helpers take an executor so that they work on the plain
 * database handle as well as inside a transaction. Changes of several rows, and the rename with
 * its check, run in a transaction and return before Commit on any failure. Simple changes of one
 * column go through SetColumnField, which turns an update that hits no row into
 * kErrColumnNotFound.
 */
#include "metastore/meta_repo.h"

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "metastore/common.h"
#include "metastore/repo_sql.h"
#include "metastore/sync_merge.h"

namespace oxvane::metastore {
namespace {

// Order matters: ScanMetaColumn reads these 19 columns by index, 0 to 18. A new column goes at the
// end, with a new read there and the width checks of 19 raised in both helpers below.
constexpr std::string_view kColumnSelect =
    "SELECT id, meta_table_id, column_name, db_data_type, ui_type, ordinal_position, "
    "is_nullable, is_primary_key, is_foreign_key, fk_target_table_id, fk_target_column, "
    "default_value, field_kind, is_display_column, display_position, display_format, "
    "format_config, display_name, fk_origin FROM meta_columns";

// The one row reader for the select list above.
MetaColumn ScanMetaColumn(const sql::Row& r) {
  MetaColumn c;
  c.id = sql::AsText(r[0]);
  c.meta_table_id = sql::AsText(r[1]);
  c.column_name = sql::AsText(r[2]);
  c.db_data_type = sql::AsText(r[3]);
  c.ui_type = schema::ColumnUIType::FromText(sql::AsText(r[4]));
  c.ordinal_position = sql::AsInt(r[5]);
  c.is_nullable = sql::AsBool(r[6]);
  c.is_primary_key = sql::AsBool(r[7]);
  c.is_foreign_key = sql::AsBool(r[8]);
  c.fk_target_table_id = sql::AsOptText(r[9]);
  c.fk_target_column = sql::AsOptText(r[10]);
  c.default_value = sql::AsOptText(r[11]);
  c.field_kind = StoredFieldKind::FromText(sql::AsText(r[12]));
  c.is_display_column = sql::AsBool(r[13]);
  c.display_position = sql::AsInt(r[14]);
  c.display_format = sql::AsText(r[15]);
  c.format_config = sql::AsText(r[16]);
  c.display_name = sql::AsOptText(r[17]);
  c.fk_origin = sql::AsText(r[18]);
  return c;
}

// Returns database errors without a prefix, so each caller adds its own: GetColumn and
// SetColumnDisplayName word it differently.
Result<std::optional<MetaColumn>> GetColumnOn(sql::Executor& ex, const Context& ctx,
                                              std::string_view column_id) {
  OX_ASSIGN_OR_RETURN(auto rs, ex.Query(ctx, fmt::format("{} WHERE id = ?", kColumnSelect),
                                        {sql::Text(column_id)}));
  // An unknown ID is an empty optional, not an error. It must be handled before rows[0] is read.
  if (rs.rows.empty()) return std::optional<MetaColumn>();
  OX_RETURN_IF_ERROR(CheckRowWidth(rs.columns, 19));
  return std::optional<MetaColumn>(ScanMetaColumn(rs.rows[0]));
}

// Reads row by row and builds the list as it goes. Columns with equal display_position come in no
// defined order, since nothing breaks the tie.
Result<std::vector<MetaColumn>> ListColumnsOn(sql::Executor& ex, const Context& ctx,
                                              std::string_view table_id) {
  // Formatted once, on the first call, and reused by later ones; initialisation of a local static
  // is thread-safe.
  static const std::string kSql =
      fmt::format("{} WHERE meta_table_id = ? ORDER BY display_position", kColumnSelect);
  std::vector<MetaColumn> out;
  // Tells the two sources of failure apart once QueryEach has returned: a row of the wrong width
  // already carries the prefix "scan meta column", and without this flag it would get "list
  // columns for table" on top.
  bool scan_failed = false;
  Status st =
      ex.QueryEach(ctx, kSql, {sql::Text(table_id)},
                   [&](const std::vector<std::string>& columns, const sql::Row& row) -> Status {
                     if (Status w = CheckRowWidth(columns, 19); !w.ok()) {
                       scan_failed = true;
                       return w.Wrap("scan meta column");
                     }
                     out.push_back(ScanMetaColumn(row));
                     return Status();
                   });
  if (!st.ok()) return scan_failed ? st : st.Wrap("list columns for table");
  return out;
}

}  // namespace

// An empty display name counts as none, so "" falls back to column_name. The result refers into
// this object and must not outlive it or be kept across a change of its names.
const std::string& MetaColumn::EffectiveName() const {
  if (display_name && !display_name->empty()) return *display_name;
  return column_name;
}

// Tells columns that exist in the user's table from computed ones. An auto-number column counts as
// real.
bool MetaColumn::IsRealColumn() const {
  const std::optional<FieldKind>& k = field_kind.value();
  // A stored kind that yields no FieldKind is treated as not real.
  if (!k) return false;
  switch (*k) {
    case FieldKind::kPhysical:
    case FieldKind::kAutoNumber:
      return true;
    case FieldKind::kFormula:
    case FieldKind::kLookup:
    case FieldKind::kRollup:
    case FieldKind::kLinks:
    case FieldKind::kChildRecords:
    case FieldKind::kAttachment:
      return false;
  }
  // Reached only for an enum value outside the cases above. The switch has no default, so a
  // compiler that warns about unhandled enum values can point out a newly added kind.
  return false;
}

// Requires exactly one primary-key column. With key flags 0, 1, 0 the second column is returned as
// a copy; 1, 1 gives kErrCompositePrimaryKey and 0, 0 gives kErrNoPrimaryKey, as does an empty
// span.
Result<MetaColumn> SinglePrimaryKeyColumn(std::span<const MetaColumn> columns) {
  const MetaColumn* found = nullptr;
  for (const MetaColumn& c : columns) {
    if (!c.is_primary_key) continue;
    if (found != nullptr) return Status::Of(kErrCompositePrimaryKey);
    found = &c;
  }
  if (found == nullptr) return Status::Of(kErrNoPrimaryKey);
  return *found;
}

// The column count comes from a subquery over meta_columns, so it includes computed columns as
// well as physical ones, and a table without columns is still listed with 0.
Result<std::vector<MetaTableSummary>> MetaRepo::ListTablesForDataSource(
    const Context& ctx, std::string_view data_source_id) const {
  constexpr std::string_view kSql =
      "SELECT t.id, t.schema_name, t.table_name, "
      "(SELECT COUNT(*) FROM meta_columns c WHERE c.meta_table_id = t.id), "
      "t.last_synced_at, t.public_read FROM meta_tables t WHERE t.data_source_id = ? "
      "ORDER BY t.schema_name, t.table_name";
  auto rs = db_->Query(ctx, kSql, {sql::Text(data_source_id)});
  if (!rs.ok()) return rs.Wrap("list tables for data source");
  // The width is only checked when there are rows to read; an empty result goes on to return an
  // empty list.
  if (!rs->rows.empty()) {
    OX_RETURN_IF_ERROR_WRAP(CheckRowWidth(rs->columns, 6), "scan table summary");
  }
  std::vector<MetaTableSummary> out;
  out.reserve(rs->rows.size());
  for (const sql::Row& r : rs->rows) {
    out.push_back(MetaTableSummary{
        .id = sql::AsText(r[0]),
        .schema_name = sql::AsText(r[1]),
        .table_name = sql::AsText(r[2]),
        .column_count = sql::AsInt(r[3]),
        .last_synced_at = sql::AsOptText(r[4]),
        .public_read = sql::AsBool(r[5]),
    });
  }
  return out;
}

// An unknown table ID gives an empty optional; only a failed query or an unexpected row width is
// an error.
Result<std::optional<MetaTable>> MetaRepo::GetTable(const Context& ctx,
                                                    std::string_view table_id) const {
  constexpr std::string_view kSql =
      "SELECT id, data_source_id, schema_name, table_name, pk_origin, last_synced_at, "
      "created_at, public_read FROM meta_tables WHERE id = ?";
  auto rs = db_->Query(ctx, kSql, {sql::Text(table_id)});
  if (!rs.ok()) return rs.Wrap("get meta table");
  if (rs->rows.empty()) return std::optional<MetaTable>();
  OX_RETURN_IF_ERROR_WRAP(CheckRowWidth(rs->columns, 8), "get meta table");
  const sql::Row& r = rs->rows[0];
  return std::optional<MetaTable>(MetaTable{
      .id = sql::AsText(r[0]),
      .data_source_id = sql::AsText(r[1]),
      .schema_name = sql::AsText(r[2]),
      .table_name = sql::AsText(r[3]),
      .pk_origin = sql::AsText(r[4]),
      .last_synced_at = sql::AsOptText(r[5]),
      .created_at = sql::AsText(r[6]),
      .public_read = sql::AsBool(r[7]),
  });
}

// Finds the table by data source, schema and name, so the caller needs no table ID.
Status MetaRepo::SetTablePKOrigin(const Context& ctx, std::string_view data_source_id,
                                  std::string_view schema_name, std::string_view table_name,
                                  std::string_view origin) const {
  return ExecWrap(
      *db_, ctx,
      "UPDATE meta_tables SET pk_origin = ? WHERE data_source_id = ? AND "
      "schema_name = ? AND table_name = ?",
      {sql::Text(origin), sql::Text(data_source_id), sql::Text(schema_name), sql::Text(table_name)},
      "set table pk_origin");
}

Status MetaRepo::SetTablePublicRead(const Context& ctx, std::string_view table_id,
                                    bool public_read) const {
  return ExecWrap(*db_, ctx, "UPDATE meta_tables SET public_read = ? WHERE id = ?",
                  {BoolToInt(public_read), sql::Text(table_id)}, "set table public_read");
}

// Writes only the meta_columns row; the definition that says how the column is computed is stored
// separately. The column name goes into the error prefix.
Status MetaRepo::CreateComputedColumn(const Context& ctx, const MetaColumn& c) const {
  return ExecWrap(*db_, ctx, kInsertMetaColumnSql, MetaColumnInsertArgs(c),
                  fmt::format("insert computed meta_column {}", c.column_name));
}

// Removes the column with everything that hangs on it in one transaction: its definitions, its
// attachment links, and for a links column also the column on the other side. The meta_columns row
// goes last, after the rows that name it.
Status MetaRepo::DeleteComputedColumn(const Context& ctx, std::string_view column_id) const {
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  const sql::Args id{sql::Text(column_id)};
  // These tables all key their rows by meta_column_id, so one statement serves them. The table
  // name is formatted in because SQL cannot bind an identifier; the names are the literals listed
  // here.
  for (std::string_view table :
       {"formula_defs", "lookup_defs", "rollup_defs", "attachment_defs", "auto_number_defs"}) {
    OX_RETURN_IF_ERROR(ExecWrap(*tx, ctx,
                                fmt::format("DELETE FROM {} WHERE meta_column_id = ?", table), id,
                                fmt::format("delete {}", table)));
  }
  // Must run before child_records_defs is cleared: the subquery finds the definition's ID there,
  // and afterwards it would match nothing and leave these rows behind.
  OX_RETURN_IF_ERROR(ExecWrap(*tx, ctx,
                              "DELETE FROM child_records_def_columns WHERE child_records_def_id IN "
                              "(SELECT id FROM child_records_defs WHERE meta_column_id = ?)",
                              id, "delete child_records_def_columns"));
  OX_RETURN_IF_ERROR(ExecWrap(*tx, ctx, "DELETE FROM child_records_defs WHERE meta_column_id = ?",
                              id, "delete child_records_defs"));
  // The files themselves stay in the library.
  OX_RETURN_IF_ERROR(ExecWrap(*tx, ctx, "DELETE FROM attachment_links WHERE meta_column_id = ?", id,
                              "delete attachment_links"));

  // The other side has to be read before link_defs is cleared, because only that row connects the
  // two columns. For most columns there is no such row.
  auto link = tx->Query(ctx,
                        "SELECT meta_column_a_id, meta_column_b_id FROM link_defs "
                        "WHERE meta_column_a_id = ? OR meta_column_b_id = ? LIMIT 1",
                        {sql::Text(column_id), sql::Text(column_id)});
  if (!link.ok()) return link.Wrap("find link def");
  std::optional<std::string> other_side;
  if (!link->rows.empty()) {
    std::string a = sql::AsText(link->rows[0][0]);
    // The given column may be either side. For a link (c1, c2), deleting c1 picks c2, and deleting
    // c2 picks c1.
    other_side = a == column_id ? sql::AsText(link->rows[0][1]) : a;
  }
  OX_RETURN_IF_ERROR(ExecWrap(*tx, ctx,
                              "DELETE FROM link_defs WHERE meta_column_a_id = ? OR "
                              "meta_column_b_id = ?",
                              {sql::Text(column_id), sql::Text(column_id)}, "delete link_defs"));
  // A link serves a column on each side, so without this the other table would keep a links column
  // with no definition.
  if (other_side) {
    OX_RETURN_IF_ERROR(ExecWrap(*tx, ctx, "DELETE FROM meta_columns WHERE id = ?",
                                {sql::Text(*other_side)}, "delete other side's meta_column"));
  }
  OX_RETURN_IF_ERROR(
      ExecWrap(*tx, ctx, "DELETE FROM meta_columns WHERE id = ?", id, "delete meta_column"));
  return tx->Commit();
}

// Clears the data source's tables with all that depends on them, and its webhooks, in one
// transaction.
Status MetaRepo::DeleteAllForDataSource(const Context& ctx, std::string_view data_source_id) const {
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  const sql::Args ds{sql::Text(data_source_id)};
  // The set is a subquery over meta_tables and not a list of IDs, so those rows must still exist
  // while the dependents are deleted. That is why meta_tables is cleared afterwards.
  const TableSet tables{
      .in_list = "(SELECT id FROM meta_tables WHERE data_source_id = ?)",
      .args = ds,
  };
  OX_RETURN_IF_ERROR(DeleteTableDependents(*tx, ctx, tables, "delete", /*with_indexes=*/true));
  OX_RETURN_IF_ERROR(ExecWrap(*tx, ctx, "DELETE FROM meta_tables WHERE data_source_id = ?", ds,
                              "delete meta_tables"));
  OX_RETURN_IF_ERROR(
      ExecWrap(*tx, ctx, "DELETE FROM webhooks WHERE data_source_id = ?", ds, "delete webhooks"));
  return tx->Commit();
}

Result<std::vector<MetaColumn>> MetaRepo::ListColumnsForTable(const Context& ctx,
                                                              std::string_view table_id) const {
  return ListColumnsOn(*db_, ctx, table_id);
}

Result<std::optional<MetaColumn>> MetaRepo::GetColumn(const Context& ctx,
                                                      std::string_view column_id) const {
  auto c = GetColumnOn(*db_, ctx, column_id);
  if (!c.ok()) return c.Wrap("get meta column");
  return c;
}

// Makes one column the table's display column; without a column ID it only clears the current one.
Status MetaRepo::SetDisplayColumn(const Context& ctx, std::string_view table_id,
                                  std::optional<std::string_view> column_id) const {
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  // Clearing first keeps the one-display-column-per-table index satisfied.
  OX_RETURN_IF_ERROR(ExecWrap(*tx, ctx,
                              "UPDATE meta_columns SET is_display_column = 0 "
                              "WHERE meta_table_id = ?",
                              {sql::Text(table_id)}, "clear display column"));
  // Matching on the table as well keeps a column of another table from being marked. Such an ID
  // hits no row, fails with kErrColumnNotFound and returns before Commit, so the clearing above is
  // not committed either.
  if (column_id) {
    auto res = tx->Exec(ctx,
                        "UPDATE meta_columns SET is_display_column = 1 "
                        "WHERE id = ? AND meta_table_id = ?",
                        {sql::Text(*column_id), sql::Text(table_id)});
    if (!res.ok()) return res.Wrap("set display column");
    OX_RETURN_IF_ERROR(CheckAffected(*res, kErrColumnNotFound));
  }
  return tx->Commit();
}

// Gives the listed columns positions counted from 0: for c, a the column c gets 0 and a gets 1.
// Columns left out keep their old position, which may then equal a new one. An ID given twice ends
// with its later index.
Status MetaRepo::SetColumnOrder(const Context& ctx, std::string_view table_id,
                                std::span<const std::string> column_ids) const {
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  for (size_t i = 0; i < column_ids.size(); ++i) {
    auto res = tx->Exec(ctx,
                        "UPDATE meta_columns SET display_position = ? "
                        "WHERE id = ? AND meta_table_id = ?",
                        {static_cast<int64_t>(i), sql::Text(column_ids[i]), sql::Text(table_id)});
    if (!res.ok()) return res.Wrap("set column order");
    // One ID that is unknown or belongs to another table fails the whole call before Commit, so no
    // partial order is stored.
    OX_RETURN_IF_ERROR(CheckAffected(*res, kErrColumnNotFound));
  }
  return tx->Commit();
}

// Shared path of the setters below. The prefix applies to database failures only;
// kErrColumnNotFound is returned bare. The arguments must follow the placeholders, with the column
// ID last.
Status MetaRepo::SetColumnField(const Context& ctx, std::string_view sql, const sql::Args& args,
                                std::string_view prefix) const {
  auto res = db_->Exec(ctx, sql, args);
  if (!res.ok()) return res.Wrap(prefix);
  return CheckAffected(*res, kErrColumnNotFound);
}

Status MetaRepo::SetColumnUIType(const Context& ctx, std::string_view column_id,
                                 const schema::ColumnUIType& ui_type) const {
  return SetColumnField(ctx, "UPDATE meta_columns SET ui_type = ? WHERE id = ?",
                        {sql::Text(ui_type.text()), sql::Text(column_id)}, "set column ui_type");
}

Status MetaRepo::SetColumnFieldKind(const Context& ctx, std::string_view column_id,
                                    FieldKind field_kind) const {
  return SetColumnField(ctx, "UPDATE meta_columns SET field_kind = ? WHERE id = ?",
                        {sql::Text(ToString(field_kind)), sql::Text(column_id)},
                        "set column field_kind");
}

Status MetaRepo::SetColumnFormat(const Context& ctx, std::string_view column_id,
                                 std::string_view display_format,
                                 std::string_view format_config) const {
  return SetColumnField(
      ctx, "UPDATE meta_columns SET display_format = ?, format_config = ? WHERE id = ?",
      {sql::Text(display_format), sql::Text(format_config), sql::Text(column_id)},
      "set column format");
}

// Sets the flag, the target and the origin in one statement, so a reader does not see a foreign
// key without its target.
Status MetaRepo::SetColumnForeignKey(const Context& ctx, std::string_view column_id,
                                     std::string_view target_table_id,
                                     std::string_view target_column,
                                     std::string_view origin) const {
  return SetColumnField(ctx,
                        "UPDATE meta_columns SET is_foreign_key = 1, fk_target_table_id = ?, "
                        "fk_target_column = ?, fk_origin = ? WHERE id = ?",
                        {sql::Text(target_table_id), sql::Text(target_column), sql::Text(origin),
                         sql::Text(column_id)},
                        "set column foreign key");
}

// Sets or clears the name shown for a column while keeping effective names unique within its
// table. No name and an empty name both clear it, which stores NULL.
Status MetaRepo::SetColumnDisplayName(const Context& ctx, std::string_view column_id,
                                      std::optional<std::string_view> name) const {
  if (name && name->empty()) name.reset();
  // Check and write under one write lock: two renames racing for the same name
  // would otherwise both pass the sibling check.
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  OX_ASSIGN_OR_RETURN_WRAP(auto column, GetColumnOn(*tx, ctx, column_id), "get column");
  if (!column) return Status::Of(kErrColumnNotFound);
  // The check runs on the name that will be in effect. When clearing, that is column_name, so the
  // clearing can fail too: if a column a is shown as Total and a sibling is now shown as a, going
  // back to a is refused.
  const std::string candidate = name ? std::string(*name) : column->column_name;
  // Applies to the column's own name as well when the display name is being cleared.
  if (candidate == kFKDisplayKey) return Errorf("{} is a reserved name", Quote(candidate));
  OX_ASSIGN_OR_RETURN_WRAP(auto siblings, ListColumnsOn(*tx, ctx, column->meta_table_id),
                           "list sibling columns");
  for (const MetaColumn& s : siblings) {
    // Skipping the column itself lets it keep its present name. Siblings count by effective name,
    // so the raw name of a sibling shown under another one is free. The comparison is exact: Name
    // and name are different.
    if (s.id != column->id && s.EffectiveName() == candidate) {
      return Status::Of(kErrDuplicateColumnName);
    }
  }
  auto res = tx->Exec(ctx, "UPDATE meta_columns SET display_name = ? WHERE id = ?",
                      {name ? sql::Text(*name) : sql::Value(sql::Null{}), sql::Text(column_id)});
  if (!res.ok()) return res.Wrap("set column display_name");
  OX_RETURN_IF_ERROR(CheckAffected(*res, kErrColumnNotFound));
  return tx->Commit();
}

}  // namespace oxvane::metastore
