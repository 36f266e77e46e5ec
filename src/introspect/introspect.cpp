/*
 * Turns a database type name into an introspector. New parses the name, ReadsFor picks the table
 * of catalogue functions for that family, and the object New returns forwards each call to the
 * matching table entry together with its own connection. The SQL stays behind those tables, so
 * another database family needs a table and a case in ReadsFor, not another class.
 */
#include "introspect/introspect.h"

#include <memory>
#include <utility>

#include "introspect/catalog_rows.h"
#include "lib/base/strings.h"
#include "lib/sql/db_type.h"

namespace oxvane::introspect {
namespace {

// An introspector over one connection and its family's catalogue reads.
class CatalogIntrospector final : public Introspector {
 public:
  CatalogIntrospector(std::shared_ptr<sql::Db> db, const internal::CatalogReads& reads)
      : db_(std::move(db)), reads_(reads) {}

  Result<std::vector<std::string>> ListSchemas(const Context& ctx) override {
    return reads_.list_schemas(*db_, ctx);
  }
  Result<std::vector<TableInfo>> ListTables(const Context& ctx, std::string_view schema) override {
    return reads_.list_tables(*db_, ctx, schema);
  }
  Result<std::vector<ColumnInfo>> ListColumns(const Context& ctx, std::string_view schema,
                                              std::string_view table) override {
    return reads_.list_columns(*db_, ctx, schema, table);
  }
  Result<std::vector<std::string>> ListPrimaryKey(const Context& ctx, std::string_view schema,
                                                  std::string_view table) override {
    return reads_.list_primary_key(*db_, ctx, schema, table);
  }
  Result<std::vector<ForeignKeyInfo>> ListForeignKeys(const Context& ctx, std::string_view schema,
                                                      std::string_view table) override {
    return reads_.list_foreign_keys(*db_, ctx, schema, table);
  }
  Result<std::vector<IndexInfo>> ListIndexes(const Context& ctx, std::string_view schema,
                                             std::string_view table) override {
    return reads_.list_indexes(*db_, ctx, schema, table);
  }

 private:
  std::shared_ptr<sql::Db> db_;
  // Held by reference, so the table must outlive the introspector; the ones ReadsFor hands out are
  // namespace-scope constants.
  const internal::CatalogReads& reads_;
};

const internal::CatalogReads* ReadsFor(sql::DbType type) {
  switch (type) {
    case sql::DbType::kPostgres:
      return &internal::kPostgresReads;
    case sql::DbType::kMySQL:
    case sql::DbType::kMariaDB:
      return &internal::kMySQLReads;
    case sql::DbType::kSQLite:
      return &internal::kSQLiteReads;
  }
  // Reached by a type no case names; the null lets New report it as unsupported.
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<Introspector>> New(std::string_view db_type, std::shared_ptr<sql::Db> db) {
  std::optional<sql::DbType> type = sql::ParseDbType(db_type);
  // A name that does not parse and a type without reads both end up null here, so the single check
  // below covers both before the pointer is dereferenced.
  const internal::CatalogReads* reads = type ? ReadsFor(*type) : nullptr;
  if (reads == nullptr) return Errorf("unsupported db_type {}", Quote(db_type));
  return std::unique_ptr<Introspector>(
      std::make_unique<CatalogIntrospector>(std::move(db), *reads));
}

}  // namespace oxvane::introspect
