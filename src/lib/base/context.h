#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "lib/base/status.h"

namespace oxvane {

inline const ErrorKind kErrCanceled{"context canceled"};
inline const ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};

// Cancellation and deadline of one piece of work (a request, a background job).
// Contexts form a tree: a child is done when its parent is. Copying a Context
// shares its state; it is safe to read from any thread.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context Background() { return Context(nullptr); }

  // A child that is cancelled by calling `Cancel()` on the returned context or by
  // cancelling any ancestor.
  Context WithCancel() const {
    auto s = std::make_shared<State>();
    s->parent = state_;
    return Context(std::move(s));
  }
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }
  Context WithDeadline(Clock::time_point t) const {
    Context c = WithCancel();
    c.state_->deadline = t;
    return c;
  }

  // Cancels this context and all its descendants. No effect on the background.
  void Cancel() const {
    if (state_) state_->cancelled.store(true, std::memory_order_release);
  }

  bool Done() const { return !Err().ok(); }

  // OK while not done; else kErrCanceled or kErrDeadlineExceeded.
  Status Err() const {
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
      if (s->cancelled.load(std::memory_order_acquire)) return Status::Of(kErrCanceled);
      if (s->deadline && Clock::now() >= *s->deadline) return Status::Of(kErrDeadlineExceeded);
    }
    return Status();
  }

  // The earliest deadline on the chain, if any.
  std::optional<Clock::time_point> Deadline() const {
    std::optional<Clock::time_point> best;
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
      if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
    }
    return best;
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<const State> parent;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}

  std::shared_ptr<State> state_;
};

}  // namespace oxvane
