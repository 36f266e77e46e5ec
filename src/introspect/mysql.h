#pragma once

// The MySQL and MariaDB catalogue (information_schema): every schema the
// account can see apart from the system ones, base tables, columns with their
// full type text (varchar(255), tinyint(1), int unsigned), keys and indexes.

#include <memory>

#include "introspect/introspect.h"

namespace oxvane::introspect {

class MySQL : public Introspector {
 public:
  explicit MySQL(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  Result<std::vector<std::string>> ListSchemas(const Context& ctx) override;
  Result<std::vector<TableInfo>> ListTables(const Context& ctx, std::string_view schema) override;
  Result<std::vector<ColumnInfo>> ListColumns(const Context& ctx, std::string_view schema,
                                              std::string_view table) override;
  Result<std::vector<std::string>> ListPrimaryKey(const Context& ctx, std::string_view schema,
                                                  std::string_view table) override;
  Result<std::vector<ForeignKeyInfo>> ListForeignKeys(const Context& ctx, std::string_view schema,
                                                      std::string_view table) override;
  Result<std::vector<IndexInfo>> ListIndexes(const Context& ctx, std::string_view schema,
                                             std::string_view table) override;

 private:
  std::shared_ptr<sql::Db> db_;
};

inline std::unique_ptr<Introspector> NewMySQL(std::shared_ptr<sql::Db> db) {
  return std::make_unique<MySQL>(std::move(db));
}

}  // namespace oxvane::introspect
