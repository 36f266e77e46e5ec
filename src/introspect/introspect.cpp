#include "introspect/introspect.h"

#include "introspect/mysql.h"
#include "introspect/postgres.h"
#include "introspect/sqlite.h"
#include "lib/base/strings.h"

namespace oxvane::introspect {

Result<std::unique_ptr<Introspector>> New(std::string_view db_type, std::shared_ptr<sql::Db> db) {
  if (db_type == "postgres") return NewPostgres(std::move(db));
  if (db_type == "mysql" || db_type == "mariadb") return NewMySQL(std::move(db));
  if (db_type == "sqlite") return NewSQLite(std::move(db));
  return Errorf("unsupported db_type {}", Quote(db_type));
}

}  // namespace oxvane::introspect
