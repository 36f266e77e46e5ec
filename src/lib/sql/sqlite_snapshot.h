#pragma once

// Consistent copies of live SQLite database files.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace oxvane::sql {

// Copies the database `source` (which must exist) into the new file `dest`
// with SQLite's online backup API: the copy holds every transaction committed
// before it finished, including those still in the write-ahead log, and never
// a half-written one, while other connections go on reading and writing.
// Waits on a locked source for at most `busy_timeout_ms` per step and stops
// when `ctx` is done. `check_source`, when given, is called with the identity
// of the file the source connection actually opened (as
// SqliteOptions::check_file is), before a page is read; its failure is
// returned. Errors: "open <path>: ...", "backup: ...", and those of
// `check_source` or of identifying the opened file.
Status SnapshotSQLiteFile(const Context& ctx, const std::string& source, const std::string& dest,
                          int busy_timeout_ms = 5000,
                          const std::function<Status(const struct stat&)>& check_source = {});

}  // namespace oxvane::sql
