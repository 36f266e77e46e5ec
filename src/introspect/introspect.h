#pragma once

// Reading the catalogue of a user database: its schemas, the base tables of a
// schema and, for one table, its columns, primary key, foreign keys and indexes.
// An introspector only reads; it never changes the user database and never
// touches the metadata store.
//
// Every operation runs its statements under the caller's context on the pool it
// was built with and returns a list the caller owns. Failures are wrapped with
// the operation's prefix ("list columns: ...", "scan column: ..."); a cancelled
// context ends an operation with the driver's cancellation error.
//
// Thread-safety: implementations hold only the pool handle and may be used from
// any number of threads at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::introspect {

struct TableInfo {
  std::string schema;  // the schema the caller asked for
  std::string name;
};

struct ColumnInfo {
  std::string name;
  std::string data_type;  // the catalogue's type text (see each implementation)
  bool is_nullable = false;
  int64_t ordinal_position = 0;              // 1-based
  std::optional<std::string> default_value;  // the default expression as stored
};

// One column of a foreign key. A key of several columns gives one record per
// column, in key order, all with the same `key` and with `key_size` its
// number of columns.
struct ForeignKeyInfo {
  std::string column_name;  // referencing column of this table
  std::string ref_schema;
  std::string ref_table;
  std::string ref_column_name;
  std::string key;  // the constraint's name (SQLite: its number) within the table
  size_t key_size = 1;
};

struct IndexInfo {
  std::string name;
  std::vector<std::string> columns;  // in key order
  bool is_unique = false;
};

class Introspector {
 public:
  virtual ~Introspector() = default;

  virtual Result<std::vector<std::string>> ListSchemas(const Context& ctx) = 0;
  // Base tables only (no views), by name.
  virtual Result<std::vector<TableInfo>> ListTables(const Context& ctx,
                                                    std::string_view schema) = 0;
  // In ordinal order.
  virtual Result<std::vector<ColumnInfo>> ListColumns(const Context& ctx, std::string_view schema,
                                                      std::string_view table) = 0;
  // Column names in key order; empty when the table has no primary key.
  virtual Result<std::vector<std::string>> ListPrimaryKey(const Context& ctx,
                                                          std::string_view schema,
                                                          std::string_view table) = 0;
  // One entry per pair of referencing and referenced column; a composite key
  // pairs its columns by position. A key whose referenced column the catalogue
  // does not name is left out (and logged).
  virtual Result<std::vector<ForeignKeyInfo>> ListForeignKeys(const Context& ctx,
                                                              std::string_view schema,
                                                              std::string_view table) = 0;
  // By index name, the primary key's own index included. An index with a key
  // part that is an expression rather than a column is left out (and logged).
  virtual Result<std::vector<IndexInfo>> ListIndexes(const Context& ctx, std::string_view schema,
                                                     std::string_view table) = 0;
};

// The implementation for a database type: "postgres", "mysql" and "mariadb"
// (one implementation for both), "sqlite"; matched exactly. Anything else fails
// with "unsupported db_type <quoted type>".
Result<std::unique_ptr<Introspector>> New(std::string_view db_type, std::shared_ptr<sql::Db> db);

}  // namespace oxvane::introspect
