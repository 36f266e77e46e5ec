#include "introspect/catalog_rows.h"

namespace oxvane::introspect {

using internal::QueryNames;
using internal::RequiredText;

namespace {
namespace sqlite_catalog {

// Always {"main"}, without touching the database.
Result<std::vector<std::string>> ListSchemas(sql::Db&, const Context&) {
  return std::vector<std::string>{"main"};
}

// The schema argument is copied into every row; the tables are those of main.
Result<std::vector<TableInfo>> ListTables(sql::Db& db, const Context& ctx,
                                          std::string_view schema) {
  // The underscore is escaped: unescaped it matches any character and would
  // hide user tables such as "sqlitex".
  OX_ASSIGN_OR_RETURN(std::vector<std::string> names,
                      QueryNames(db, ctx,
                                 "SELECT name FROM sqlite_master\n"
                                 "WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'\n"
                                 "ORDER BY name",
                                 {}, "list tables", "scan table"));
  return internal::TablesOf(schema, std::move(names));
}

Result<std::vector<ColumnInfo>> ListColumns(sql::Db& db, const Context& ctx, std::string_view,
                                            std::string_view table) {
  OX_ASSIGN_OR_RETURN_WRAP(sql::ResultSet rs,
                           db.Query(ctx,
                                    "SELECT cid, name, type, \"notnull\", dflt_value\n"
                                    "FROM pragma_table_info(?)\n"
                                    "ORDER BY cid",
                                    {sql::Text(table)}),
                           "list columns");
  std::vector<ColumnInfo> out;
  out.reserve(rs.rows.size());
  for (const sql::Row& row : rs.rows) {
    ColumnInfo c;
    c.ordinal_position = sql::AsInt(row[0]) + 1;
    OX_ASSIGN_OR_RETURN(c.name, RequiredText(row, 1, "scan column"));
    OX_ASSIGN_OR_RETURN(c.data_type, RequiredText(row, 2, "scan column"));
    c.is_nullable = sql::AsInt(row[3]) == 0;
    c.default_value = sql::AsOptText(row[4]);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<std::string>> ListPrimaryKey(sql::Db& db, const Context& ctx, std::string_view,
                                                std::string_view table) {
  return QueryNames(db, ctx, "SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk",
                    {sql::Text(table)}, "list primary key", "scan primary key column");
}

// RefSchema is the schema argument: SQLite keys only reach tables of the same
// database.
Result<std::vector<ForeignKeyInfo>> ListForeignKeys(sql::Db& db, const Context& ctx,
                                                    std::string_view schema,
                                                    std::string_view table) {
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ResultSet rs,
      db.Query(ctx,
               "SELECT \"from\", \"table\", \"to\", id FROM pragma_foreign_key_list(?) "
               "ORDER BY id, seq",
               {sql::Text(table)}),
      "list foreign keys");
  return internal::ReadForeignKeys(
      rs, schema, table,
      {.column = 0, .ref_schema = std::nullopt, .ref_table = 1, .ref_column = 2, .key = 3});
}

// One statement for the index list, then one per index for its columns.
Result<std::vector<IndexInfo>> ListIndexes(sql::Db& db, const Context& ctx, std::string_view schema,
                                           std::string_view table) {
  struct IndexMeta {
    std::string name;
    bool is_unique = false;
  };
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ResultSet list,
      db.Query(ctx, "SELECT name, \"unique\" FROM pragma_index_list(?) ORDER BY seq",
               {sql::Text(table)}),
      "list indexes");
  std::vector<IndexMeta> metas;
  metas.reserve(list.rows.size());
  for (const sql::Row& row : list.rows) {
    OX_ASSIGN_OR_RETURN(std::string name, RequiredText(row, 0, "scan index"));
    metas.push_back(IndexMeta{std::move(name), sql::AsInt(row[1]) != 0});
  }

  std::vector<IndexInfo> out;
  out.reserve(metas.size());
  for (const IndexMeta& m : metas) {
    OX_ASSIGN_OR_RETURN_WRAP(
        sql::ResultSet cols,
        db.Query(ctx, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", {sql::Text(m.name)}),
        fmt::format("list index columns for {}", m.name));
    IndexInfo info{m.name, {}, m.is_unique};
    bool expression = false;
    for (const sql::Row& row : cols.rows) {
      if (sql::IsNull(row[0])) {
        expression = true;
        break;
      }
      info.columns.push_back(sql::AsText(row[0]));
    }
    if (expression) {
      internal::LogSkippedIndex(schema, table, m.name);
      continue;
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace sqlite_catalog
}  // namespace

// The SQLite catalogue: the one schema "main", its tables (SQLite's own
// sqlite_* tables left out), columns with their declared type exactly as
// written, keys and indexes, SQLite's automatic ones included.
const internal::CatalogReads internal::kSQLiteReads = {
    .list_schemas = &sqlite_catalog::ListSchemas,
    .list_tables = &sqlite_catalog::ListTables,
    .list_columns = &sqlite_catalog::ListColumns,
    .list_primary_key = &sqlite_catalog::ListPrimaryKey,
    .list_foreign_keys = &sqlite_catalog::ListForeignKeys,
    .list_indexes = &sqlite_catalog::ListIndexes,
};

}  // namespace oxvane::introspect
