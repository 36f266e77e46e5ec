#include "introspect/introspect.h"

#include "introspect/mysql.h"
#include "introspect/postgres.h"
#include "introspect/sqlite.h"
#include "lib/base/strings.h"
#include "lib/sql/db_type.h"

namespace oxvane::introspect {

Result<std::unique_ptr<Introspector>> New(std::string_view db_type, std::shared_ptr<sql::Db> db) {
  std::optional<sql::DbType> type = sql::ParseDbType(db_type);
  if (!type) return Errorf("unsupported db_type {}", Quote(db_type));
  switch (*type) {
    case sql::DbType::kPostgres:
      return NewPostgres(std::move(db));
    case sql::DbType::kMySQL:
    case sql::DbType::kMariaDB:
      return NewMySQL(std::move(db));
    case sql::DbType::kSQLite:
      return NewSQLite(std::move(db));
  }
  return Errorf("unsupported db_type {}", Quote(db_type));
}

}  // namespace oxvane::introspect
