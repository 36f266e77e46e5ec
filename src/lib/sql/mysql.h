#pragma once

// The MySQL/MariaDB driver of the SQL layer, on MariaDB Connector/C.

#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::sql {

struct MySQLOptions {
  std::string host = "127.0.0.1";  // reached over TCP
  int port = 3306;
  std::string user;
  std::string password;
  std::string database;
  // Transport security, in PostgreSQL's terms or MySQL's:
  //   "", "disable", "disabled"                -> plain TCP
  //   "allow", "prefer", "preferred"           -> TLS when the server offers it
  //   "require", "required"                    -> TLS or no connection
  //   "verify-ca", "verify_ca", "verify-full",
  //   "verify_identity"                        -> TLS with the server certificate
  //                                               and host name verified
  // Anything else is refused by OpenMySQL.
  std::string ssl_mode;
  uint64_t max_allowed_packet = 64ull << 20;
  // Limits of the pool; the BEGIN statements are set by the driver.
  PoolOptions pool;
};

// A pool of MySQL/MariaDB connections. The settings are checked here; the first
// connection is made by the first use (call Ping to connect at once).
//
// Every connection talks utf8mb4, runs with time_zone '+00:00' (so TIMESTAMP
// values read and write as UTC), allows native-password authentication and
// never lets the server read local files (LOAD DATA LOCAL is off).
//
// Statements use "?" placeholders. With arguments they run as prepared
// statements (binary protocol), without as plain queries; both read values alike:
//   TINYINT (also TINYINT(1)) .. BIGINT, YEAR    -> int64_t; BIGINT UNSIGNED above
//                                                   INT64_MAX -> uint64_t
//   FLOAT, DOUBLE                                 -> double (FLOAT as its shortest
//                                                   decimal form)
//   DATE, DATETIME, TIMESTAMP                     -> SystemTime (UTC); a zero date
//                                                   -> Null
//   BINARY, VARBINARY, BLOBs, BIT, GEOMETRY       -> "\x" hex text (hex_bytes.h)
//   DECIMAL, TIME, strings and others             -> text
// Bound values: bool as 1/0, SystemTime as a UTC DATETIME with microseconds.
// ExecScript runs several statements separated by ";" (multi-statements are on
// only for that call). ExecResult carries rows affected and LAST_INSERT_ID.
//
// Errors from the server read "Error <number> (<SQLSTATE>): <message>" with the
// error number as decimal text in code(). An unreachable server, a refused login
// and a lost connection give kErrConnFailed. A statement whose context is done is
// stopped with KILL QUERY from a side connection (the connection stays usable;
// one that does not answer is shut down) and returns the context's error. An idle
// pooled connection the server closed meanwhile is reopened before use.
Result<std::shared_ptr<Db>> OpenMySQL(const MySQLOptions& options);

// One connection, opened under `ctx` (its deadline bounds the connection attempt;
// without one the attempt is bounded at 10 s).
Result<std::unique_ptr<Conn>> OpenMySQLConn(const MySQLOptions& options, const Context& ctx);

}  // namespace oxvane::sql
