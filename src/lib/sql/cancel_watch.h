#pragma once

// Runs an action when a context ends while blocking work is under way, for
// drivers whose client library offers no wait that a context could interrupt.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/base/context.h"

namespace oxvane::sql {

class CancelWatch {
 public:
  // The action gets a flag that turns true once the watched work is over, so a
  // long action (such as one that waits and then escalates) can stop early.
  using Action = std::function<void(const std::atomic<bool>& finished)>;

  // The process-wide watcher; its thread starts with the first Watch.
  static CancelWatch& Instance();

  class Guard {
   public:
    Guard(Guard&&) = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();
    // True once the action was started.
    bool Fired() const;

   private:
    friend class CancelWatch;
    struct Entry;
    Guard(CancelWatch* watch, std::shared_ptr<Entry> entry)
        : watch_(watch), entry_(std::move(entry)) {}
    CancelWatch* watch_;
    std::shared_ptr<Entry> entry_;
  };

  // Starts `action` once, on a thread of its own, if `ctx` is done before the
  // returned guard goes away. The guard's destructor sets the action's flag and
  // waits for a started action to return. Thread-safe.
  Guard Watch(const Context& ctx, Action action);

  CancelWatch() = default;
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  void Run();
  void Forget(const std::shared_ptr<Guard::Entry>& entry);

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Guard::Entry>> entries_;  // guarded by mu_
  bool stop_ = false;                                 // guarded by mu_
  std::thread thread_;                                // started under mu_
};

}  // namespace oxvane::sql
