#pragma once

// The SQLite driver of the SQL layer.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::sql {

struct SqliteOptions {
  // The file name, taken literally: never parsed as a URI, so "?" and "#" are
  // ordinary characters. ":memory:" gives each connection its own database.
  std::string path;
  // How long a statement waits for a lock held by another connection before it
  // fails with "database is locked". The wait also ends when the statement's
  // context is done; a LockWaitScope lengthens it for one thread's statements
  // on one pool. (It is a busy handler of the driver's own, so
  // "PRAGMA busy_timeout" reads 0.) The process's connections to one file
  // take its write lock in the order they asked for it (SqliteWriteLine), so
  // a writer that never pauses cannot keep the others out until they give up.
  int busy_timeout_ms = 5000;
  bool wal = true;  // PRAGMA journal_mode=WAL on every connection (not when read_only)
  // Create the file when it is missing. Without it a missing file is
  // kErrFileGone, and a file that reappears at its path opens again.
  bool create = true;
  bool read_only = false;  // open read-only (create is then ignored)
  // Bytes at the start of the file that reads take from a memory map of it
  // (PRAGMA mmap_size; the library caps it at its build limit); 0 copies every
  // page read into the connection's own page cache (2 MiB).
  int64_t mmap_size_bytes = 0;
  // The most KiB of pages each connection keeps in its own page cache
  // (PRAGMA cache_size=-N); 0 leaves the engine's 2 MiB. Pages the map does
  // not serve (those whose latest version is in the WAL) are copied into it,
  // once per pooled connection.
  int cache_kib = 0;
  PoolOptions pool;  // limits of the connection pool
  // Called on every new connection with the identity (fstat) of the file the
  // connection actually opened, not of what the path names a moment later; a
  // failure closes the connection and is returned. A connection whose file
  // cannot be identified, or whose path names another file by the time it is
  // checked, is refused without calling it.
  std::function<Status(const struct stat& opened)> check_file;
  // Keeps every statement to the connection's own file: ATTACH and DETACH are
  // refused ("not authorized"), so VACUUM INTO is too; a plain VACUUM, whose
  // private temporary copy is attached without a file name, still runs.
  // load_extension() is off on every connection whatever this says.
  bool confine_to_file = false;
  // Every connection remembers the device and inode of the file it opened and
  // compares them with what the path names (Conn::CheckFile); a file deleted
  // or replaced meanwhile closes the pool with kErrFileGone.
  bool watch_file = false;
};

// A pool of SQLite connections to one file. Nothing is opened until the first
// use; call Ping to find out at once whether the file opens. Every connection is
// set up with the busy timeout and, unless disabled, the WAL journal mode.
//
// Values are read by storage class: INTEGER as int64_t, REAL as double, TEXT as
// std::string, BLOB as "\x" hex text (hex_bytes.h), NULL as Null. Bound bools are 0/1, SystemTime
// binds as its stored text form (FormatTimeUTC), uint64_t above the int64_t range is refused.
// Errors carry the engine's message and, in code(), the extended result code as
// decimal text; a full disk is also kErrStorageFull, an I/O error, a damaged
// file or one that cannot be opened or written kErrStorageFailed. A statement
// stopped because its context is done returns the context's error
// (kErrCanceled or kErrDeadlineExceeded).
Result<std::shared_ptr<Db>> OpenSqlite(const SqliteOptions& options);

// The extended result code of an error from this driver, or 0 when it has none.
int SqliteCode(const Status& status);

}  // namespace oxvane::sql
