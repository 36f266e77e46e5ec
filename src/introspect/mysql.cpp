#include "introspect/catalog_rows.h"

namespace oxvane::introspect {

using internal::QueryNames;

namespace {
namespace mysql_catalog {

Result<std::vector<std::string>> ListSchemas(sql::Db& db, const Context& ctx) {
  return QueryNames(db, ctx,
                    "SELECT schema_name FROM information_schema.schemata\n"
                    "WHERE schema_name NOT IN ('information_schema', 'mysql', "
                    "'performance_schema', 'sys')\n"
                    "ORDER BY schema_name",
                    {}, "list schemas", "scan schema");
}

Result<std::vector<TableInfo>> ListTables(sql::Db& db, const Context& ctx,
                                          std::string_view schema) {
  OX_ASSIGN_OR_RETURN(std::vector<std::string> names,
                      QueryNames(db, ctx,
                                 "SELECT table_name FROM information_schema.tables\n"
                                 "WHERE table_schema = ? AND table_type = 'BASE TABLE'\n"
                                 "ORDER BY table_name",
                                 {sql::Text(schema)}, "list tables", "scan table"));
  return internal::TablesOf(schema, std::move(names));
}

Result<std::vector<ColumnInfo>> ListColumns(sql::Db& db, const Context& ctx,
                                            std::string_view schema, std::string_view table) {
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ResultSet rs,
      db.Query(ctx,
               "SELECT column_name, column_type, is_nullable, ordinal_position, column_default\n"
               "FROM information_schema.columns\n"
               "WHERE table_schema = ? AND table_name = ?\n"
               "ORDER BY ordinal_position",
               {sql::Text(schema), sql::Text(table)}),
      "list columns");
  return internal::ReadInformationSchemaColumns(rs);
}

Result<std::vector<std::string>> ListPrimaryKey(sql::Db& db, const Context& ctx,
                                                std::string_view schema, std::string_view table) {
  // A primary key is always named PRIMARY here, so one catalogue table
  // answers. Joining two of them is what MariaDB 10.11 cannot always do while
  // another session changes the schema: the server dies with signal 11 while
  // it builds the second one's temporary table.
  return QueryNames(db, ctx,
                    "SELECT column_name FROM information_schema.key_column_usage\n"
                    "WHERE constraint_name = 'PRIMARY'\n"
                    "AND table_schema = ? AND table_name = ?\n"
                    "ORDER BY ordinal_position",
                    {sql::Text(schema), sql::Text(table)}, "list primary key",
                    "scan primary key column");
}

Result<std::vector<ForeignKeyInfo>> ListForeignKeys(sql::Db& db, const Context& ctx,
                                                    std::string_view schema,
                                                    std::string_view table) {
  // Each key_column_usage row holds one referencing column with the referenced
  // column of the same position, so composite keys pair up by themselves; the
  // rows of one constraint come together.
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ResultSet rs,
      db.Query(ctx,
               "SELECT column_name, referenced_table_schema, referenced_table_name, "
               "referenced_column_name, constraint_name\n"
               "FROM information_schema.key_column_usage\n"
               "WHERE table_schema = ? AND table_name = ? AND referenced_table_name IS NOT NULL\n"
               "ORDER BY constraint_name, ordinal_position",
               {sql::Text(schema), sql::Text(table)}),
      "list foreign keys");
  return internal::ReadForeignKeys(
      rs, schema, table, {.column = 0, .ref_schema = 1, .ref_table = 2, .ref_column = 3, .key = 4});
}

Result<std::vector<IndexInfo>> ListIndexes(sql::Db& db, const Context& ctx, std::string_view schema,
                                           std::string_view table) {
  OX_ASSIGN_OR_RETURN_WRAP(sql::ResultSet rs,
                           db.Query(ctx,
                                    "SELECT index_name, column_name, non_unique\n"
                                    "FROM information_schema.statistics\n"
                                    "WHERE table_schema = ? AND table_name = ?\n"
                                    "ORDER BY index_name, seq_in_index",
                                    {sql::Text(schema), sql::Text(table)}),
                           "list indexes");
  OX_ASSIGN_OR_RETURN(std::vector<internal::IndexKeyRow> rows,
                      internal::ReadIndexKeyRows(rs, true));
  return internal::GroupIndexRows(rows, schema, table);
}

}  // namespace mysql_catalog
}  // namespace

// The MySQL and MariaDB catalogue (information_schema): every schema the
// account can see apart from the system ones, base tables, columns with their
// full type text (varchar(255), tinyint(1), int unsigned), keys and indexes.
const internal::CatalogReads internal::kMySQLReads = {
    .list_schemas = &mysql_catalog::ListSchemas,
    .list_tables = &mysql_catalog::ListTables,
    .list_columns = &mysql_catalog::ListColumns,
    .list_primary_key = &mysql_catalog::ListPrimaryKey,
    .list_foreign_keys = &mysql_catalog::ListForeignKeys,
    .list_indexes = &mysql_catalog::ListIndexes,
};

}  // namespace oxvane::introspect
