#pragma once

// Which file an open SQLite connection actually reads: internal to the SQLite
// parts of the SQL layer, which check it against files no caller may reach.

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "lib/base/result.h"

namespace oxvane::sql {

// The identity (fstat) of the main database file `db` has open, which must be
// a regular file that `path` still names; otherwise "sqlite: cannot identify
// the opened database file" or "sqlite: <path> changed while it was opened".
Result<struct stat> OpenedFileIdentity(sqlite3* db, const std::string& path);

}  // namespace oxvane::sql
