#pragma once

// One lock per data source that every change of its tables' structure and
// every catalogue synchronisation holds from its DDL through the catalogue
// reading to the merge and the metadata written after it, so no reading of one
// request can be merged over what another one has just made.
//
// Thread-safe; one instance per process (datasource::StructureChanges holds
// it). A lock held by a request that has not finished is never taken over.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace oxvane::datasource {

// A waiter gave up: the data source's lock stayed taken for the whole wait.
inline const ErrorKind kErrStructureBusy{
    "another structure change or synchronisation of this data source is still running -- try "
    "again in a moment"};

class StructureLocks;

// The held lock of one data source; released when destroyed. Movable.
class StructureLock {
 public:
  StructureLock() = default;
  StructureLock(StructureLock&& other) noexcept { *this = std::move(other); }
  StructureLock& operator=(StructureLock&& other) noexcept;
  StructureLock(const StructureLock&) = delete;
  StructureLock& operator=(const StructureLock&) = delete;
  ~StructureLock() { Release(); }

  bool held() const { return owner_ != nullptr; }
  const std::string& data_source_id() const { return id_; }

 private:
  friend class StructureLocks;
  StructureLock(StructureLocks* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
  void Release();

  StructureLocks* owner_ = nullptr;
  std::string id_;
};

class StructureLocks {
 public:
  // How long Acquire waits at most by default.
  static constexpr std::chrono::seconds kDefaultWait{120};

  explicit StructureLocks(std::chrono::steady_clock::duration wait = kDefaultWait) : wait_(wait) {}
  StructureLocks(const StructureLocks&) = delete;
  StructureLocks& operator=(const StructureLocks&) = delete;

  // The lock of `data_source_id`, once every earlier holder has released it
  // (waiters are served in the order they came). Fails with the context's
  // error when `ctx` ends first, or kErrStructureBusy after the wait limit.
  Result<StructureLock> Acquire(const Context& ctx, std::string_view data_source_id);

 private:
  friend class StructureLock;
  // A request waiting in line, on its own stack; `granted` once the lock is
  // handed to it.
  struct Waiter {
    bool granted = false;
  };
  // A data source whose lock is held; gone once released with nobody waiting.
  struct Entry {
    std::deque<Waiter*> waiters;  // oldest first
  };
  void Release(const std::string& id);

  const std::chrono::steady_clock::duration wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

}  // namespace oxvane::datasource
