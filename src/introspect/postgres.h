#pragma once

// The PostgreSQL catalogue: schemas other than the system ones, base tables,
// columns with their SQL-standard type names (character varying, integer,
// USER-DEFINED for enumerations, ARRAY for arrays), and keys and indexes read
// from pg_catalog so that constraints of the same name on different tables never
// mix and composite keys pair their columns by position.

#include <memory>

#include "introspect/introspect.h"

namespace oxvane::introspect {

class Postgres : public Introspector {
 public:
  explicit Postgres(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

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

inline std::unique_ptr<Introspector> NewPostgres(std::shared_ptr<sql::Db> db) {
  return std::make_unique<Postgres>(std::move(db));
}

}  // namespace oxvane::introspect
