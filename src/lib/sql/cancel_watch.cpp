#include "lib/sql/cancel_watch.h"

#include <algorithm>

namespace oxvane::sql {

namespace {

// How often running work is checked for an ended context.
constexpr auto kCheckInterval = std::chrono::milliseconds(10);

}  // namespace

struct CancelWatch::Guard::Entry {
  // Set by Watch before the entry is shared, then only read: no lock.
  Context ctx = Context::Background();
  Action action;
  std::atomic<bool> finished{false};
  std::atomic<bool> fired{false};
  std::thread worker;  // set under the watch's mu_; joined by the guard once none can start
};

CancelWatch& CancelWatch::Instance() {
  static CancelWatch watch;
  return watch;
}

CancelWatch::~CancelWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

CancelWatch::Guard CancelWatch::Watch(const Context& ctx, Action action) {
  auto entry = std::make_shared<Guard::Entry>();
  entry->ctx = ctx;
  entry->action = std::move(action);
  {
    std::lock_guard lock(mu_);
    entries_.push_back(entry);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  cv_.notify_one();
  return Guard(this, std::move(entry));
}

void CancelWatch::Forget(const std::shared_ptr<Guard::Entry>& entry) {
  entry->finished = true;
  {
    std::lock_guard lock(mu_);
    entries_.remove(entry);
  }
  // No action can start any more; wait for one that did.
  if (entry->worker.joinable()) entry->worker.join();
}

void CancelWatch::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (entries_.empty()) {
      cv_.wait(lock, [this] { return stop_ || !entries_.empty(); });
      continue;
    }
    cv_.wait_for(lock, kCheckInterval);
    for (auto& entry : entries_) {
      if (entry->fired || !entry->ctx.Done()) continue;
      entry->fired = true;
      entry->worker = std::thread([e = entry.get()] { e->action(e->finished); });
    }
  }
}

CancelWatch::Guard::~Guard() {
  if (entry_) watch_->Forget(entry_);
}

bool CancelWatch::Guard::Fired() const { return entry_ && entry_->fired; }

}  // namespace oxvane::sql
