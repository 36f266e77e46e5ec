#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lib/sql/lock_wait_scope.h"
#include "lib/sql/sql.h"

namespace oxvane::sql {

namespace {

using Clock = std::chrono::steady_clock;

// Context has no wake-up signal, so a borrower waiting for a free connection
// re-checks its context at this interval.
constexpr auto kCancelPollInterval = std::chrono::milliseconds(20);

class Pool;

// A connection on loan from the pool; gives it back (or drops it) on destruction.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&& other) {
    if (this != &other) {
      Return(false);
      pool_ = std::move(other.pool_);
      conn_ = std::move(other.conn_);
    }
    return *this;
  }
  ~Lease() { Return(false); }

  Conn& conn() { return *conn_; }
  // False once the connection went back (or was never lent).
  bool held() const { return conn_ != nullptr; }
  // Closes the connection instead of keeping it, for one left in an unknown state.
  void Discard() { Return(true); }
  // The connection's file check (Conn::CheckFile). A failure closes the
  // connection and the whole pool (Condemn), which answers it from then on.
  Status CheckFile();
  void Condemn(const Status& why);

 private:
  void Return(bool discard);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool : public Db, public std::enable_shared_from_this<Pool> {
 public:
  Pool(Connector connector, PoolOptions options)
      : connector_(std::move(connector)), options_(std::move(options)) {}
  ~Pool() override { Close(); }

  Result<Lease> Acquire(const Context& ctx);
  void Release(std::unique_ptr<Conn> conn, bool discard);

  // A write through the pool is checked against its file afterwards too: one
  // that went into a file deleted meanwhile must not be reported as stored.
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    OX_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
    Result<ExecResult> done = lease.conn().Exec(ctx, sql, args);
    OX_RETURN_IF_ERROR(lease.CheckFile());
    return done;
  }
  Result<ResultSet> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    OX_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
    return lease.conn().Query(ctx, sql, args);
  }
  Status QueryEach(
      const Context& ctx, std::string_view sql, const Args& args,
      const std::function<Status(const std::vector<std::string>&, const Row&)>& fn) override {
    OX_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
    return lease.conn().QueryEach(ctx, sql, args, fn);
  }
  Status QueryCells(const Context& ctx, std::string_view sql, const Args& args,
                    const CellsFn& fn) override {
    OX_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
    return lease.conn().QueryCells(ctx, sql, args, fn);
  }
  Status ExecScript(const Context& ctx, std::string_view sql) override {
    OX_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
    Status done = lease.conn().ExecScript(ctx, sql);
    OX_RETURN_IF_ERROR(lease.CheckFile());
    return done;
  }
  Status Ping(const Context& ctx) override {
    OX_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
    return lease.conn().Ping(ctx);
  }

  Result<std::unique_ptr<Tx>> Begin(const Context& ctx, TxMode mode) override;
  Status WithConn(const Context& ctx, const std::function<Status(Executor&)>& fn) override;

  void Close() override { CloseFor(Status()); }

  // Closes the pool; `reason`, when set, is what every later call answers
  // instead of kErrDbClosed.
  void CloseFor(const Status& reason) {
    std::deque<Idle> idle;
    {
      std::lock_guard lock(mu_);
      if (!closed_ && !reason.ok()) close_reason_ = reason;
      closed_ = true;
      open_ -= static_cast<int>(idle_.size());
      idle.swap(idle_);
      // Each sees the pool closed when it wakes.
      for (const auto& w : waiters_) w->cv.notify_one();
    }
  }

  int OpenConnections() const override {
    std::lock_guard lock(mu_);
    return open_;
  }
  // Asked on every request that reaches the pool (datasource::Manager), so
  // without taking the lock the borrowers take.
  bool Closed() const override { return closed_.load(std::memory_order_acquire); }

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
    std::thread::id returned_by;
  };

  // A borrower waiting in line. Woken with a connection, or with none when it
  // was given the right to open one (the slot is already counted in open_).
  // Shared with whoever wakes it, who notifies after letting go of mu_: a
  // borrower woken under the lock would only wait again, for the lock.
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Conn> conn;
    bool woken = false;
  };

  // Hands `conn`, or with none the right to open one, to the borrower waiting
  // longest, who is to be notified once mu_ is let go; null when nobody waits.
  std::shared_ptr<Waiter> WakeFirstLocked(std::unique_ptr<Conn> conn) {
    if (waiters_.empty()) return nullptr;
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    w->conn = std::move(conn);
    w->woken = true;
    return w;
  }
  // A connection's slot is free: the borrower waiting longest may open one in
  // it (returned, to be notified), or it is no longer counted.
  std::shared_ptr<Waiter> FreeSlotLocked() {
    std::shared_ptr<Waiter> w = closed_ ? nullptr : WakeFirstLocked(nullptr);
    if (!w) --open_;
    return w;
  }

  Status ClosedErrorLocked() const {
    return close_reason_.ok() ? Status::Of(kErrDbClosed) : close_reason_;
  }
  // A connection about to be lent out, checked against its file first.
  Result<Lease> Lend(std::unique_ptr<Conn> conn) {
    conn->SetLockWait(LockWaitScope::For(this));
    Lease lease(shared_from_this(), std::move(conn));
    OX_RETURN_IF_ERROR(lease.CheckFile());
    return lease;
  }

  // Removes idle connections older than max_idle_time; the caller closes them
  // after unlocking. In a vector, which allocates nothing while empty, as it
  // is on nearly every borrow.
  std::vector<Idle> TakeExpiredLocked(Clock::time_point now) {
    std::vector<Idle> expired;
    if (options_.max_idle_time <= Clock::duration::zero()) return expired;
    while (!idle_.empty() && now - idle_.front().since >= options_.max_idle_time) {
      expired.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_;
    }
    return expired;
  }

  // Set at construction and never changed: no lock. The connector is called
  // outside mu_, by several borrowers at once.
  Connector connector_;
  const PoolOptions options_;
  mutable std::mutex mu_;
  // Borrowers are served in the order they came, so under load no request
  // waits while later ones overtake it; oldest first; guarded by mu_.
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::deque<Idle> idle_;            // oldest first; guarded by mu_
  int open_ = 0;                     // idle plus lent out; guarded by mu_
  std::atomic<bool> closed_{false};  // set under mu_
  Status close_reason_;              // why the pool closed itself; guarded by mu_
};

Status Lease::CheckFile() {
  Status st = conn_->CheckFile();
  if (!st.ok()) Condemn(st);
  return st;
}

void Lease::Condemn(const Status& why) {
  std::shared_ptr<Pool> pool = pool_;
  Return(true);
  if (pool) pool->CloseFor(why);
}

void Lease::Return(bool discard) {
  if (conn_) pool_->Release(std::move(conn_), discard);
  pool_.reset();
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  std::vector<Idle> expired;  // closed outside the lock
  std::unique_lock lock(mu_);
  if (closed_) return ClosedErrorLocked();
  OX_RETURN_IF_ERROR(ctx.Err());
  expired = TakeExpiredLocked(Clock::now());
  bool may_open = false;
  if (waiters_.empty() && !idle_.empty()) {
    // The connection this thread gave back last, if it is idle: its prepared
    // statements, its pages and its engine's state are in the caches of the
    // core this thread last ran on. Otherwise the one given back last.
    auto pick = std::find_if(idle_.rbegin(), idle_.rend(), [](const Idle& i) {
      return i.returned_by == std::this_thread::get_id();
    });
    if (pick == idle_.rend()) pick = idle_.rbegin();
    std::unique_ptr<Conn> conn = std::move(pick->conn);
    idle_.erase(std::next(pick).base());  // the rest stay oldest first
    lock.unlock();
    return Lend(std::move(conn));
  }
  if (waiters_.empty() && (options_.max_open <= 0 || open_ < options_.max_open)) {
    ++open_;
    may_open = true;
  }
  if (!may_open) {
    auto me = std::make_shared<Waiter>();
    waiters_.push_back(me);
    while (!me->woken) {
      auto wake = Clock::now() + kCancelPollInterval;
      if (auto deadline = ctx.Deadline(); deadline && *deadline < wake) wake = *deadline;
      me->cv.wait_until(lock, wake);
      if (me->woken) break;
      if (closed_ || !ctx.Err().ok()) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), me));
        if (closed_) return ClosedErrorLocked();
        return ctx.Err();
      }
    }
    if (me->conn) {
      lock.unlock();
      return Lend(std::move(me->conn));
    }
  }
  lock.unlock();
  expired.clear();
  auto opened = connector_(ctx);
  if (!opened.ok()) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard relock(mu_);
      next = FreeSlotLocked();
    }
    if (next) next->cv.notify_one();
    return opened.status();
  }
  return Lend(std::move(opened).value());
}

void Pool::Release(std::unique_ptr<Conn> conn, bool discard) {
  std::unique_ptr<Conn> drop;  // closed outside the lock
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    bool usable = !discard && !closed_ && !conn->Broken();
    if (usable && !waiters_.empty()) {
      next = WakeFirstLocked(std::move(conn));
    } else if (usable && static_cast<int>(idle_.size()) < options_.max_idle) {
      idle_.push_back(Idle{std::move(conn), Clock::now(), std::this_thread::get_id()});
    } else {
      drop = std::move(conn);
      next = FreeSlotLocked();
    }
  }
  if (next) next->cv.notify_one();
}

// A transaction on one leased connection. The context of Begin bounds the whole
// transaction: once it is done, statements and Commit fail and the work is rolled
// back.
class PoolTx : public Tx {
 public:
  PoolTx(Lease lease, Context ctx) : lease_(std::move(lease)), ctx_(std::move(ctx)) {}
  ~PoolTx() override {
    if (!done_) (void)Rollback();
  }

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    OX_RETURN_IF_ERROR(Usable());
    return lease_.conn().Exec(ctx, sql, args);
  }
  Result<ResultSet> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    OX_RETURN_IF_ERROR(Usable());
    return lease_.conn().Query(ctx, sql, args);
  }
  Status QueryEach(
      const Context& ctx, std::string_view sql, const Args& args,
      const std::function<Status(const std::vector<std::string>&, const Row&)>& fn) override {
    OX_RETURN_IF_ERROR(Usable());
    return lease_.conn().QueryEach(ctx, sql, args, fn);
  }
  Status ExecScript(const Context& ctx, std::string_view sql) override {
    OX_RETURN_IF_ERROR(Usable());
    return lease_.conn().ExecScript(ctx, sql);
  }

  Status Commit() override {
    if (done_) return Status::Of(kErrTxDone);
    if (Status err = ctx_.Err(); !err.ok()) {
      (void)Rollback();
      return err;
    }
    // A transaction whose file went since it began is not committed into the
    // old file; one whose file went during the commit is not reported stored.
    if (Status gone = lease_.conn().CheckFile(); !gone.ok()) {
      (void)lease_.conn().Exec(Context::Background(), "ROLLBACK", {});
      done_ = true;
      lease_.Condemn(gone);
      return gone;
    }
    auto committed = lease_.conn().Exec(Context::Background(), "COMMIT", {});
    if (!committed.ok()) {
      // A failed COMMIT may leave the transaction open (SQLITE_BUSY); make sure
      // nothing of it survives on the pooled connection.
      (void)Rollback();
      return committed.status();
    }
    done_ = true;
    if (Status gone = lease_.CheckFile(); !gone.ok()) return gone;
    Finish(false);
    return Status();
  }

  void CloseConnectionAfterUse() override { close_after_ = true; }

  Status Rollback() override {
    if (done_) return Status::Of(kErrTxDone);
    auto rolled = lease_.conn().Exec(Context::Background(), "ROLLBACK", {});
    // A connection whose rollback failed may still hold the transaction.
    Finish(!rolled.ok());
    return rolled.ok() ? Status() : rolled.status();
  }

 private:
  Status Usable() const {
    if (done_) return Status::Of(kErrTxDone);
    return ctx_.Err();
  }
  void Finish(bool discard) {
    done_ = true;
    if (discard || close_after_) {
      lease_.Discard();
    } else {
      lease_ = Lease();
    }
  }

  Lease lease_;
  Context ctx_;
  bool done_ = false;
  bool close_after_ = false;
};

// The executor of Pool::WithConn: every statement on the one leased
// connection, checked as the pool checks its own.
class HeldConn final : public Executor {
 public:
  HeldConn(Pool& pool, Lease lease) : pool_(pool), lease_(std::move(lease)) {}
  ~HeldConn() override {
    if (close_after_ && lease_.held()) lease_.Discard();
  }

  void CloseConnectionAfterUse() override { close_after_ = true; }

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    OX_ASSIGN_OR_RETURN(Conn * conn, Usable(ctx));
    Result<ExecResult> done = conn->Exec(ctx, sql, args);
    OX_RETURN_IF_ERROR(Checked());
    return done;
  }
  Result<ResultSet> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    OX_ASSIGN_OR_RETURN(Conn * conn, Usable(ctx));
    return conn->Query(ctx, sql, args);
  }
  Status QueryEach(
      const Context& ctx, std::string_view sql, const Args& args,
      const std::function<Status(const std::vector<std::string>&, const Row&)>& fn) override {
    OX_ASSIGN_OR_RETURN(Conn * conn, Usable(ctx));
    return conn->QueryEach(ctx, sql, args, fn);
  }
  Status QueryCells(const Context& ctx, std::string_view sql, const Args& args,
                    const CellsFn& fn) override {
    OX_ASSIGN_OR_RETURN(Conn * conn, Usable(ctx));
    return conn->QueryCells(ctx, sql, args, fn);
  }
  Status ExecScript(const Context& ctx, std::string_view sql) override {
    OX_ASSIGN_OR_RETURN(Conn * conn, Usable(ctx));
    Status done = conn->ExecScript(ctx, sql);
    OX_RETURN_IF_ERROR(Checked());
    return done;
  }

 private:
  // The connection for the next statement: a broken one goes back (and is
  // dropped) for a fresh borrow, as separate borrows would have had it. One
  // whose file went is gone with the pool, which answers the next borrow.
  Result<Conn*> Usable(const Context& ctx) {
    if (!lease_.held() || lease_.conn().Broken()) {
      lease_ = Lease();
      OX_ASSIGN_OR_RETURN(lease_, pool_.Acquire(ctx));
    }
    return &lease_.conn();
  }
  Status Checked() { return lease_.CheckFile(); }

  Pool& pool_;
  Lease lease_;
  bool close_after_ = false;
};

Status Pool::WithConn(const Context& ctx, const std::function<Status(Executor&)>& fn) {
  OX_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
  HeldConn held(*this, std::move(lease));
  return fn(held);
}

Result<std::unique_ptr<Tx>> Pool::Begin(const Context& ctx, TxMode mode) {
  OX_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
  const std::string& begin =
      mode == TxMode::kImmediate ? options_.begin_immediate : options_.begin_deferred;
  auto begun = lease.conn().Exec(ctx, begin, {});
  if (!begun.ok()) return begun.status();
  return std::unique_ptr<Tx>(std::make_unique<PoolTx>(std::move(lease), ctx));
}

}  // namespace

std::shared_ptr<Db> NewPool(Connector connector, PoolOptions options) {
  return std::make_shared<Pool>(std::move(connector), std::move(options));
}

Status WithTx(Db& db, const Context& ctx, TxMode mode, const std::function<Status(Tx& tx)>& fn) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, db.Begin(ctx, mode));
  Status result = fn(*tx);
  if (!result.ok()) {
    (void)tx->Rollback();
    return result;
  }
  return tx->Commit();
}

}  // namespace oxvane::sql
