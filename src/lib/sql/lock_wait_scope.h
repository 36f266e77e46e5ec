#pragma once

// Longer lock waits for one thread's statements on one pool, for work that
// must not fail merely because other connections keep a database busy (a
// change of a table's structure) while ordinary statements keep their
// driver's limit.
//
// Thread-safe. A scope is neither copied nor moved; hold it by pointer to
// move it along with what it belongs to.

#include <chrono>
#include <optional>
#include <thread>

#include "lib/sql/sql.h"

namespace oxvane::sql {

class LockWaitScope {
 public:
  // From now until destruction, statements that this thread runs through
  // `db` wait up to `wait` for a lock that other connections hold, instead of
  // the driver's own limit (SqliteOptions::busy_timeout_ms); their context
  // still ends the wait sooner. Drivers without such a limit ignore it.
  LockWaitScope(const Db* db, std::chrono::milliseconds wait);
  ~LockWaitScope();
  LockWaitScope(const LockWaitScope&) = delete;
  LockWaitScope& operator=(const LockWaitScope&) = delete;

  // The wait of the latest scope of `db` on the calling thread, if any.
  static std::optional<std::chrono::milliseconds> For(const Db* db);

 private:
  const Db* db_;
  const std::thread::id thread_;
  const std::chrono::milliseconds wait_;
};

}  // namespace oxvane::sql
