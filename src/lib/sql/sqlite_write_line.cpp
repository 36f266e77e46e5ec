/*
 * Hands out rising ticket numbers and keeps those still waiting in a deque, so the front ticket
 * marks whose turn it is. Join appends, WaitToBeFirst sleeps until its ticket reaches the front,
 * and leaving removes a ticket wherever it stands. WaitToBeFirst and Pause share one condition
 * variable, so each wake-up makes them recheck their own condition.
 */
#include "lib/sql/sqlite_write_line.h"

#include <algorithm>
#include <map>
#include <utility>

#include "lib/sql/sqlite_per_file.h"

namespace oxvane::sql {
namespace {

// Context has no wake-up signal, so a connection waiting in line re-checks
// its context at this interval.
constexpr auto kCancelPollInterval = std::chrono::milliseconds(20);

}  // namespace

std::shared_ptr<SqliteWriteLine> SqliteWriteLine::ForFile(dev_t dev, ino_t ino) {
  return SharedPerFile<SqliteWriteLine>(dev, ino);
}

SqliteWriteLine::Place& SqliteWriteLine::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // Without giving up the old place first, its ticket would stay in the deque and block everyone
    // behind it.
    Leave();
    line_ = std::exchange(other.line_, nullptr);
    ticket_ = other.ticket_;
  }
  return *this;
}

void SqliteWriteLine::Place::Leave() {
  if (line_ != nullptr) std::exchange(line_, nullptr)->Leave(ticket_);
}

SqliteWriteLine::Place SqliteWriteLine::Join() {
  std::lock_guard lock(mu_);
  uint64_t ticket = next_ticket_++;
  tickets_.push_back(ticket);
  waiting_.store(static_cast<int>(tickets_.size()), std::memory_order_release);
  return Place(this, ticket);
}

void SqliteWriteLine::Leave(uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = std::find(tickets_.begin(), tickets_.end(), ticket);
  if (it == tickets_.end()) return;
  const bool was_first = it == tickets_.begin();
  tickets_.erase(it);
  waiting_.store(static_cast<int>(tickets_.size()), std::memory_order_release);
  // With 4, 5, 6 waiting, 5 leaving changes nobody's turn; 4 leaving makes 5 first.
  if (was_first) cv_.notify_all();
}

bool SqliteWriteLine::WaitToBeFirst(const Place& place, Clock::time_point until,
                                    const Context* ctx) {
  std::unique_lock lock(mu_);
  while (true) {
    // Tested before context and deadline, so a place already first succeeds even when `until` has
    // passed.
    if (!tickets_.empty() && tickets_.front() == place.ticket_) return true;
    if (ctx != nullptr && ctx->Done()) return false;
    auto now = Clock::now();
    if (now >= until) return false;
    cv_.wait_until(lock, std::min(until, now + kCancelPollInterval));
  }
}

void SqliteWriteLine::Pause(Clock::time_point until) {
  std::unique_lock lock(mu_);
  const uint64_t seen = releases_;
  cv_.wait_until(lock, until, [&] { return releases_ != seen; });
}

void SqliteWriteLine::Released() {
  std::lock_guard lock(mu_);
  ++releases_;
  cv_.notify_all();
}

}  // namespace oxvane::sql
