#pragma once

// At most N holders at once of some costly work (decoding an image, sorting a
// table in memory), so that however many requests ask for it together, the
// work takes no more than N cores and N times its memory. Waiting follows the
// waiter's context: a request that ends while it waits gives up.
//
//   static WorkGate gate(2);
//   OX_ASSIGN_OR_RETURN(WorkGate::Pass pass, gate.Enter(req.ctx));
//   ... the work; the pass is handed back when it goes out of scope ...
//
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace oxvane {

class WorkGate {
 public:
  explicit WorkGate(int holders) : free_(holders) {}
  WorkGate(const WorkGate&) = delete;
  WorkGate& operator=(const WorkGate&) = delete;

  // A place in the gate, given back when destroyed.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->Leave();
    }

   private:
    friend class WorkGate;
    explicit Pass(WorkGate* gate) : gate_(gate) {}
    WorkGate* gate_;
  };

  // Waits for a place. Errors: the context's error once it is done (checked
  // at least every 50 ms while waiting).
  Result<Pass> Enter(const Context& ctx) {
    std::unique_lock lock(mu_);
    for (;;) {
      OX_RETURN_IF_ERROR(ctx.Err());
      if (free_ > 0) {
        --free_;
        return Pass(this);
      }
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

 private:
  void Leave() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int free_;  // guarded by mu_
};

}  // namespace oxvane
