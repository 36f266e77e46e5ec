#pragma once

// The order in which this process's connections to one SQLite file take its
// write lock. The engine's lock is no queue: a connection refused it retries
// after a pause, and a writer that takes the lock again moments after
// releasing it wins nearly every retry, however long the other has waited.
// Connections that meet the lock taken line up here instead; while anyone
// waits, a connection about to take the lock with no transaction open goes to
// the end of the line instead of past it, and only the first in line retries
// the engine. Nobody in the line holds a lock of the file, so the line never
// closes a circle with the engine's own locks. Connections of other processes
// are not in it; against them the first in line retries as before.
//
// Internal to the SQLite driver. Thread-safe; one per file (device and
// inode), shared by every pool of the process.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "lib/base/context.h"

namespace oxvane::sql {

class SqliteWriteLine {
 public:
  using Clock = std::chrono::steady_clock;

  // The line of the file with this identity, made on first use and kept
  // while any connection holds it.
  static std::shared_ptr<SqliteWriteLine> ForFile(dev_t dev, ino_t ino);

  SqliteWriteLine() = default;
  SqliteWriteLine(const SqliteWriteLine&) = delete;
  SqliteWriteLine& operator=(const SqliteWriteLine&) = delete;

  // A place in the line, left when destroyed. Movable.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept { *this = std::move(other); }
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { Leave(); }

    bool held() const { return line_ != nullptr; }
    void Leave();

   private:
    friend class SqliteWriteLine;
    Place(SqliteWriteLine* line, uint64_t ticket) : line_(line), ticket_(ticket) {}
    SqliteWriteLine* line_ = nullptr;
    uint64_t ticket_ = 0;
  };

  // True while anyone is in the line; no lock taken.
  bool Waiting() const { return waiting_.load(std::memory_order_acquire) > 0; }

  // A place at the end of the line.
  Place Join();

  // Waits until `place` is the first, `until` passes or `ctx` (when set) is
  // done; true when first.
  bool WaitToBeFirst(const Place& place, Clock::time_point until, const Context* ctx);

  // For the first in line between two retries: returns at `until`, or sooner
  // once a connection of the file may have released the lock (Released).
  void Pause(Clock::time_point until);

  // A connection of the file finished a statement with no transaction left
  // open: the first in line retries now.
  void Released();

 private:
  void Leave(uint64_t ticket);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint64_t> tickets_;  // oldest first; guarded by mu_
  uint64_t next_ticket_ = 1;      // guarded by mu_
  uint64_t releases_ = 0;         // guarded by mu_
  std::atomic<int> waiting_{0};   // tickets_.size()
};

}  // namespace oxvane::sql
