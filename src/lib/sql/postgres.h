#pragma once

// The PostgreSQL driver of the SQL layer, on libpq.

#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::sql {

struct PostgresOptions {
  // A libpq connection string: a URL ("postgres://user:pw@host:port/db?sslmode=...")
  // or "key=value" pairs. sslmode is honoured as libpq defines it.
  std::string conninfo;
  // Limits of the pool; the BEGIN statements are set by the driver.
  PoolOptions pool;
};

// A pool of PostgreSQL connections. Only the connection string is checked here;
// the first connection is made by the first use (call Ping to connect at once).
// Errors: "invalid connection string: ..." for text libpq cannot parse.
//
// Statements use "$1", "$2", ... placeholders. Parameters travel as text and the
// server infers their types from the statement, as for literals: NULL, bool as
// true/false, integers in decimal, floats in the shortest exact form (NaN,
// Infinity), times as RFC 3339 UTC text; a text parameter containing a NUL byte is
// refused. Results are typed by column type:
//   int2, int4, int8, oid          -> int64_t
//   float4, float8                 -> double
//   bool                           -> bool
//   date, timestamp, timestamptz   -> SystemTime (UTC; timestamp is read as UTC,
//                                     infinite or BC values stay text)
//   bytea                          -> the raw bytes as text
//   numeric and everything else    -> the server's text form
//
// Errors from the server read "ERROR: <message> (SQLSTATE <code>)" with the
// SQLSTATE in code(). A server that cannot be reached or a lost connection gives
// kErrConnFailed. A statement whose context is done is cancelled on the server
// (the connection stays usable) and returns the context's error. An idle pooled
// connection that the server closed meanwhile is reopened before use.
Result<std::shared_ptr<Db>> OpenPostgres(const PostgresOptions& options);

// One connection, opened under `ctx` (its deadline and cancellation bound the
// connection attempt).
Result<std::unique_ptr<Conn>> OpenPostgresConn(const std::string& conninfo, const Context& ctx);

}  // namespace oxvane::sql
