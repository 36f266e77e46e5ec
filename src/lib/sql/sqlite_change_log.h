#pragma once

// What this process's connections to one SQLite file have committed, per
// table: a counter that grows once a transaction (or a statement outside one)
// that changed rows of the table has committed, before the call that ran the
// commit returns. A reader that takes a counter before it reads the table
// therefore notices, by a changed counter, every commit its read may have
// missed. Changes the engine reports no table for (rows its hooks do not see)
// grow the counter of every table alike (Unnamed).
//
// Every connection to a file with an identity feeds the log of that file
// (device and inode), whichever pool it belongs to. Commits of other processes
// are not seen. Thread-safe; one per file, shared by every pool of the
// process.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "lib/sql/sql.h"

namespace oxvane::sql {

class SqliteChangeLog {
 public:
  using Counter = std::atomic<uint64_t>;

  // The log of the file with this identity, made on first use and kept while
  // any connection or reader holds it.
  static std::shared_ptr<SqliteChangeLog> ForFile(dev_t dev, ino_t ino);
  // The log of the main file `db` has open; null for a database without a file
  // (":memory:") or one that is not SQLite.
  static std::shared_ptr<SqliteChangeLog> Of(Db& db);

  SqliteChangeLog() = default;
  SqliteChangeLog(const SqliteChangeLog&) = delete;
  SqliteChangeLog& operator=(const SqliteChangeLog&) = delete;

  // The counter of `table` (names compare without regard to ASCII case); the
  // reference stays valid as long as the log.
  const Counter& Table(std::string_view table);
  const Counter& Unnamed() const { return unnamed_; }

  // One committed transaction changed rows of `tables` (lower-case names),
  // and, when `unnamed`, rows the engine named no table for.
  void Committed(std::span<const std::string> tables, bool unnamed);

 private:
  Counter& Slot(std::string_view lower);  // with mu_ held

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> tables_;  // guarded by mu_
  Counter unnamed_{0};
};

}  // namespace oxvane::sql
