#pragma once

// Which file an open SQLite connection actually reads, and the mode a new
// database file starts with: internal to the SQLite parts of the SQL layer,
// which check the file against files no caller may reach.

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "lib/base/result.h"

namespace oxvane::sql {

// The identity (fstat) of the main database file `db` has open, which must be
// a regular file that `path` still names; otherwise "sqlite: cannot identify
// the opened database file" or "sqlite: <path> changed while it was opened".
Result<struct stat> OpenedFileIdentity(sqlite3* db, const std::string& path);

// Creates `path` empty with mode 0600 unless something exists there (an empty
// file is an empty database), so that a database the engine is about to create
// is readable by its owner only; the engine gives its -wal, -shm and journal
// files the main file's mode. ":memory:", "" and "file:" names are left alone.
Status CreatePrivateDatabaseFile(const std::string& path);

}  // namespace oxvane::sql
