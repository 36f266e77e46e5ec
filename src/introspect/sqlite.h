#pragma once

// The SQLite catalogue: the one schema "main", its tables (SQLite's own
// sqlite_* tables left out), columns with their declared type exactly as
// written, keys and indexes, SQLite's automatic ones included.

#include <memory>

#include "introspect/introspect.h"

namespace oxvane::introspect {

class SQLite : public Introspector {
 public:
  explicit SQLite(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  // Always {"main"}, without touching the database.
  Result<std::vector<std::string>> ListSchemas(const Context& ctx) override;
  // The schema argument is copied into every row; the tables are those of main.
  Result<std::vector<TableInfo>> ListTables(const Context& ctx, std::string_view schema) override;
  Result<std::vector<ColumnInfo>> ListColumns(const Context& ctx, std::string_view schema,
                                              std::string_view table) override;
  Result<std::vector<std::string>> ListPrimaryKey(const Context& ctx, std::string_view schema,
                                                  std::string_view table) override;
  // RefSchema is the schema argument: SQLite keys only reach tables of the same
  // database.
  Result<std::vector<ForeignKeyInfo>> ListForeignKeys(const Context& ctx, std::string_view schema,
                                                      std::string_view table) override;
  // One statement for the index list, then one per index for its columns.
  Result<std::vector<IndexInfo>> ListIndexes(const Context& ctx, std::string_view schema,
                                             std::string_view table) override;

 private:
  std::shared_ptr<sql::Db> db_;
};

inline std::unique_ptr<Introspector> NewSQLite(std::shared_ptr<sql::Db> db) {
  return std::make_unique<SQLite>(std::move(db));
}

}  // namespace oxvane::introspect
