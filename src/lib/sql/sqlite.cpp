#include "lib/sql/sqlite.h"

#include <charconv>

#include "lib/sql/sqlite_conn.h"

namespace oxvane::sql {

Result<std::shared_ptr<Db>> OpenSqlite(const SqliteOptions& options) {
  ConfigureSqliteOnce();
  if (options.path.find('\0') != std::string::npos) {
    return Status::Error("sqlite: file name contains a NUL byte");
  }
  PoolOptions pool = options.pool;
  pool.begin_deferred = "BEGIN";
  pool.begin_immediate = "BEGIN IMMEDIATE";
  Connector connector = [options](const Context& ctx) { return OpenSqliteConn(options, ctx); };
  return NewPool(std::move(connector), std::move(pool));
}

int SqliteCode(const Status& status) {
  const std::string& code = status.code();
  int value = 0;
  auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (ec != std::errc() || ptr != code.data() + code.size()) return 0;
  return value;
}

}  // namespace oxvane::sql
