#include "lib/sql/sqlite_snapshot.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "lib/sql/sqlite_file_identity.h"

namespace oxvane::sql {

namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;

Result<DbHandle> OpenFile(const std::string& path, int flags, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    return Errorf("open {}: {}", path, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_busy_timeout(db.get(), busy_timeout_ms);
  return db;
}

}  // namespace

Status SnapshotSQLiteFile(const Context& ctx, const std::string& source, const std::string& dest,
                          int busy_timeout_ms,
                          const std::function<Status(const struct stat&)>& check_source) {
  // Read-write without create: a missing source fails instead of appearing
  // as an empty database, and a WAL source can be read through its -shm file.
  OX_ASSIGN_OR_RETURN(DbHandle src, OpenFile(source, SQLITE_OPEN_READWRITE, busy_timeout_ms));
  if (check_source) {
    // What the path names now may not be what a pool of it opened earlier.
    OX_ASSIGN_OR_RETURN(struct stat opened, OpenedFileIdentity(src.get(), source));
    OX_RETURN_IF_ERROR(check_source(opened));
  }
  // A copy holds what its source holds: only the owner reads it.
  OX_RETURN_IF_ERROR(CreatePrivateDatabaseFile(dest));
  OX_ASSIGN_OR_RETURN(DbHandle dst,
                      OpenFile(dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_timeout_ms));
  sqlite3_backup* backup = sqlite3_backup_init(dst.get(), "main", src.get(), "main");
  if (backup == nullptr) return Errorf("backup: {}", sqlite3_errmsg(dst.get()));
  int rc = SQLITE_OK;
  // Steps of many pages keep the source's read lock short; a writer that
  // commits in between makes the backup restart, which is how it stays
  // consistent.
  constexpr int kPagesPerStep = 1024;
  std::optional<std::chrono::steady_clock::time_point> busy_since;
  while (true) {
    if (Status st = ctx.Err(); !st.ok()) {
      sqlite3_backup_finish(backup);
      return st.Wrap("backup");
    }
    rc = sqlite3_backup_step(backup, kPagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) {
      busy_since.reset();
      continue;
    }
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      auto now = std::chrono::steady_clock::now();
      if (!busy_since) busy_since = now;
      if (now - *busy_since < std::chrono::milliseconds(busy_timeout_ms)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
    }
    break;
  }
  rc = sqlite3_backup_finish(backup);
  if (rc != SQLITE_OK) return Errorf("backup: {}", sqlite3_errmsg(dst.get()));
  return Status();
}

}  // namespace oxvane::sql
