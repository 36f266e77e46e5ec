#pragma once

#include <memory>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "lib/sql/sqlite.h"

namespace oxvane::sql {

// A function of one argument every connection has: its text lower-cased
// code point by code point (UnicodeLower, the in-memory filters' own
// lower-casing), null for null. SQLite's LOWER changes ASCII letters only;
// the built-in keeps its name, since a user's index over lower() was built
// with it.
inline constexpr std::string_view kSqliteUnicodeLower = "unicode_lower";

// Opens one SQLite connection set up as `options` says (the pool options are not
// used here). The connection belongs to one thread at a time.
Result<std::unique_ptr<Conn>> OpenSqliteConn(const SqliteOptions& options, const Context& ctx);

// Process-wide engine settings, applied once before the engine initialises
// (memory statistics off). OpenSqlite and OpenSqliteConn call it.
void ConfigureSqliteOnce();

}  // namespace oxvane::sql
