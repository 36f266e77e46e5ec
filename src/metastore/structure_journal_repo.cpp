/*
 * Keeps a journal of structure steps per data source and can check whether the definition a step
 * refers to exists in the metadata tables. Steps are added, given another kind, listed in order
 * and removed by ID. The journal calls and the definition check are separate statements without a
 * common transaction, so the state can change between them.
 */
#include "metastore/structure_journal_repo.h"

#include "metastore/repo_sql.h"

namespace oxvane::metastore {

Status StructureJournalRepo::Add(const Context& ctx, const StructureStep& step) const {
  // column_name is the one optional field: it is bound through sql::Opt here and read back through
  // AsOptText when listing.
  return ExecWrap(*db_, ctx,
                  "INSERT INTO structure_journal (id, data_source_id, kind, schema_name, "
                  "table_name, column_name, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  {sql::Text(step.id), sql::Text(step.data_source_id), sql::Text(step.kind),
                   sql::Text(step.schema_name), sql::Text(step.table_name),
                   sql::Opt(step.column_name), sql::Text(step.created_at)},
                  "insert structure step");
}

Status StructureJournalRepo::Remove(const Context& ctx, std::string_view id) const {
  return ExecWrap(*db_, ctx, "DELETE FROM structure_journal WHERE id = ?", {sql::Text(id)},
                  "delete structure step");
}

Status StructureJournalRepo::SetKind(const Context& ctx, std::string_view id,
                                     std::string_view kind) const {
  // created_at is not touched, so the step keeps its place in the listing order.
  return ExecWrap(*db_, ctx, "UPDATE structure_journal SET kind = ? WHERE id = ?",
                  {sql::Text(kind), sql::Text(id)}, "update structure step");
}

Result<std::vector<StructureStep>> StructureJournalRepo::ListForDataSource(
    const Context& ctx, std::string_view data_source_id) const {
  // rowid decides between steps with equal created_at. In SQLite it normally grows with each
  // insert, so such steps come back in the order they were added.
  return ListRows<StructureStep>(
      *db_, ctx,
      "SELECT id, data_source_id, kind, schema_name, table_name, column_name, created_at "
      "FROM structure_journal WHERE data_source_id = ? ORDER BY created_at, rowid",
      {sql::Text(data_source_id)}, 7, "list structure steps", "scan structure step",
      [](const sql::Row& r) {
        return StructureStep{sql::AsText(r[0]), sql::AsText(r[1]), sql::AsText(r[2]),
                             sql::AsText(r[3]), sql::AsText(r[4]), sql::AsOptText(r[5]),
                             sql::AsText(r[6])};
      });
}

Result<std::vector<std::string>> StructureJournalRepo::ListDataSourceIDs(const Context& ctx) const {
  // DISTINCT names a data source once however many steps it has: three steps of one and one of
  // another give two IDs. The order is not fixed.
  return ListNames(*db_, ctx, "SELECT DISTINCT data_source_id FROM structure_journal", {},
                   "list structure steps", "scan structure step");
}

Result<bool> StructureJournalRepo::DefinitionStored(const Context& ctx,
                                                    const StructureStep& step) const {
  sql::Args args = {sql::Text(step.data_source_id), sql::Text(step.schema_name),
                    sql::Text(step.table_name)};
  std::string sql;
  // For a table the definition is a link whose junction table matches the step's data source,
  // schema and name; a meta_tables row without such a link does not count.
  if (step.kind == kStepUndoTable) {
    sql =
        "SELECT count(*) FROM link_defs l JOIN meta_tables t ON t.id = l.junction_meta_table_id "
        "WHERE t.data_source_id = ? AND t.schema_name = ? AND t.table_name = ?";
  } else if (step.kind == kStepUndoColumn) {
    // For a column the metadata row must also be an auto_number field or have an app_managed
    // foreign key; an ordinary column counts as not stored.
    sql =
        "SELECT count(*) FROM meta_columns c JOIN meta_tables t ON t.id = c.meta_table_id "
        "WHERE t.data_source_id = ? AND t.schema_name = ? AND t.table_name = ? AND "
        "c.column_name = ? AND (c.field_kind = 'auto_number' OR c.fk_origin = 'app_managed')";
    // Added in this branch alone, because the column query has a fourth placeholder. SQL equality
    // with NULL is never true, so a NULL name matches no column.
    args.push_back(sql::Opt(step.column_name));
  } else {
    // Other kinds are answered without a query.
    return false;
  }
  auto rs = db_->Query(ctx, sql, args);
  // A failed lookup is returned as an error rather than false, so the caller can tell an unknown
  // answer from a missing definition.
  if (!rs.ok()) return rs.Wrap("look up structure step definition");
  return !rs->rows.empty() && sql::AsInt(rs->rows[0][0]) > 0;
}

}  // namespace oxvane::metastore
