/*
 * Keeps counters of committed changes per table, one log for each device and inode. Of maps an
 * open database to its log through the path of its main file, Table hands a reader the counter to
 * compare later, and Committed raises the counters. The mutex guards the map alone; the counters
 * are atomics that are read without it.
 */
#include "lib/sql/sqlite_change_log.h"

#include <sys/stat.h>

#include <utility>

#include "lib/base/strings.h"
#include "lib/sql/sqlite_per_file.h"

namespace oxvane::sql {

std::shared_ptr<SqliteChangeLog> SqliteChangeLog::ForFile(dev_t dev, ino_t ino) {
  return SharedPerFile<SqliteChangeLog>(dev, ino);
}

std::shared_ptr<SqliteChangeLog> SqliteChangeLog::Of(Db& db) {
  auto files = db.Query(Context::Background(), "PRAGMA database_list");
  if (!files.ok()) return nullptr;
  for (const Row& row : files->rows) {
    if (row.size() < 3 || AsText(row[1]) != "main") continue;
    const std::string path = AsText(row[2]);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return nullptr;
    return ForFile(st.st_dev, st.st_ino);
  }
  return nullptr;
}

SqliteChangeLog::Counter& SqliteChangeLog::Slot(std::string_view lower) {
  auto it = tables_.find(lower);
  if (it == tables_.end()) {
    it = tables_.emplace(std::string(lower), std::make_unique<Counter>(0)).first;
  }
  return *it->second;
}

const SqliteChangeLog::Counter& SqliteChangeLog::Table(std::string_view table) {
  const std::string lower = ToLower(table);
  std::lock_guard lock(mu_);
  return Slot(lower);
}

void SqliteChangeLog::Committed(std::span<const std::string> tables, bool unnamed) {
  {
    std::lock_guard lock(mu_);
    // Slot matches names byte for byte: "B" here would grow a counter that Table, which lowers its
    // argument, never returns.
    for (const std::string& t : tables) Slot(t).fetch_add(1, std::memory_order_release);
  }
  if (unnamed) unnamed_.fetch_add(1, std::memory_order_release);
}

}  // namespace oxvane::sql
