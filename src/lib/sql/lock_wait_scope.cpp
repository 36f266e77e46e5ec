/*
 * Keeps a process-wide list of live scopes, through which For finds the wait set for a Db on the
 * calling thread.
 */
#include "lib/sql/lock_wait_scope.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace oxvane::sql {
namespace {

// Every pool asks on every borrow; without a scope anywhere that costs one
// atomic read.
struct Scopes {
  std::atomic<int> count{0};
  std::mutex mu;
  std::vector<const LockWaitScope*> live;  // oldest first; guarded by mu
};

Scopes& AllScopes() {
  // Never deleted, so scopes ending during program exit still find it.
  static auto* scopes = new Scopes();
  return *scopes;
}

}  // namespace

LockWaitScope::LockWaitScope(const Db* db, std::chrono::milliseconds wait)
    : db_(db), thread_(std::this_thread::get_id()), wait_(wait) {
  Scopes& s = AllScopes();
  std::lock_guard lock(s.mu);
  s.live.push_back(this);
  s.count.store(static_cast<int>(s.live.size()), std::memory_order_release);
}

LockWaitScope::~LockWaitScope() {
  Scopes& s = AllScopes();
  std::lock_guard lock(s.mu);
  std::erase(s.live, this);
  s.count.store(static_cast<int>(s.live.size()), std::memory_order_release);
}

std::optional<std::chrono::milliseconds> LockWaitScope::For(const Db* db) {
  Scopes& s = AllScopes();
  // A scope of this thread cannot be missed here, as its own constructor has already stored a
  // non-zero count.
  if (s.count.load(std::memory_order_acquire) == 0) return std::nullopt;
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(s.mu);
  // Searched from the newest, so an inner scope overrides an outer one until it ends.
  for (auto it = s.live.rbegin(); it != s.live.rend(); ++it) {
    if ((*it)->db_ == db && (*it)->thread_ == me) return (*it)->wait_;
  }
  return std::nullopt;
}

}  // namespace oxvane::sql
