#pragma once

#include <memory>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "lib/sql/sqlite.h"

namespace oxvane::sql {

// Opens one SQLite connection set up as `options` says (the pool options are not
// used here). The connection belongs to one thread at a time.
Result<std::unique_ptr<Conn>> OpenSqliteConn(const SqliteOptions& options, const Context& ctx);

// Process-wide engine settings, applied once before the engine initialises
// (memory statistics off). OpenSqlite and OpenSqliteConn call it.
void ConfigureSqliteOnce();

}  // namespace oxvane::sql
