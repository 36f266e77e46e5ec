#pragma once

// What the catalogue of each database family is made of: its reads, one
// table of functions per family, and the row readers they share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "introspect/introspect.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::introspect::internal {

// One database family's catalogue reads over a connection, each keeping the
// contract of its Introspector method.
struct CatalogReads {
  Result<std::vector<std::string>> (*list_schemas)(sql::Db& db, const Context& ctx);
  Result<std::vector<TableInfo>> (*list_tables)(sql::Db& db, const Context& ctx,
                                                std::string_view schema);
  Result<std::vector<ColumnInfo>> (*list_columns)(sql::Db& db, const Context& ctx,
                                                  std::string_view schema, std::string_view table);
  Result<std::vector<std::string>> (*list_primary_key)(sql::Db& db, const Context& ctx,
                                                       std::string_view schema,
                                                       std::string_view table);
  Result<std::vector<ForeignKeyInfo>> (*list_foreign_keys)(sql::Db& db, const Context& ctx,
                                                           std::string_view schema,
                                                           std::string_view table);
  Result<std::vector<IndexInfo>> (*list_indexes)(sql::Db& db, const Context& ctx,
                                                 std::string_view schema, std::string_view table);
};

// The catalogues of PostgreSQL, of MySQL and MariaDB, and of SQLite, each in
// its own file.
extern const CatalogReads kPostgresReads;
extern const CatalogReads kMySQLReads;
extern const CatalogReads kSQLiteReads;

// The text of a catalogue cell that must not be NULL; a NULL fails with
// "`scan_prefix`: column <i> is NULL".
Result<std::string> RequiredText(const sql::Row& row, size_t i, std::string_view scan_prefix);

// Runs `sql` and returns the first cell of every row as required text.
// Statement failures are wrapped with `list_prefix`, NULL cells with
// `scan_prefix`.
Result<std::vector<std::string>> QueryNames(sql::Db& db, const Context& ctx, std::string_view sql,
                                            const sql::Args& args, std::string_view list_prefix,
                                            std::string_view scan_prefix);

// The listed table names of `schema` as TableInfo records.
std::vector<TableInfo> TablesOf(std::string_view schema, std::vector<std::string> names);

// Where the fields of a foreign-key row are; without `ref_schema` the schema
// argument stands in (SQLite keys stay inside their database).
struct ForeignKeyColumns {
  size_t column = 0;
  std::optional<size_t> ref_schema;
  size_t ref_table = 0;
  size_t ref_column = 0;
  size_t key = 0;  // the constraint the row belongs to; its rows come together
};

// Foreign keys from catalogue rows, the rows of one constraint read as one key
// (ForeignKeyInfo::key_size); a row without a referenced column is left out
// and logged.
Result<std::vector<ForeignKeyInfo>> ReadForeignKeys(const sql::ResultSet& rs,
                                                    std::string_view schema, std::string_view table,
                                                    const ForeignKeyColumns& at);

// One row of an index listing: the index, one of its key parts in key order
// (nullopt for a part that is an expression) and whether it is unique.
struct IndexKeyRow {
  std::string index_name;
  std::optional<std::string> column_name;
  bool is_unique = false;
};

// Rows of (index name, column name or NULL, flag); the flag is the unique flag
// itself or, with `flag_is_non_unique`, its negation (MySQL's non_unique).
Result<std::vector<IndexKeyRow>> ReadIndexKeyRows(const sql::ResultSet& rs,
                                                  bool flag_is_non_unique);

// Groups key rows sorted by index name and key position into one entry per
// index, in order of first appearance; the unique flag is that of an index's
// first row. An index with an expression part is left out and logged, since
// its columns alone would describe a different index.
std::vector<IndexInfo> GroupIndexRows(const std::vector<IndexKeyRow>& rows, std::string_view schema,
                                      std::string_view table);

// Logs an index left out because a key part is an expression.
void LogSkippedIndex(std::string_view schema, std::string_view table, std::string_view index);

// Logs a foreign key the catalogue gives without a referenced column.
void LogSkippedForeignKey(std::string_view schema, std::string_view table, std::string_view column,
                          std::string_view ref_table);

}  // namespace oxvane::introspect::internal

namespace oxvane::introspect::internal {

// Columns from rows of (name, type, is_nullable "YES"/"NO", ordinal position,
// default or NULL), the shape of information_schema.columns.
Result<std::vector<ColumnInfo>> ReadInformationSchemaColumns(const sql::ResultSet& rs);

}  // namespace oxvane::introspect::internal
