#include "lib/sql/lock_wait_scope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "lib/sql/sqlite.h"
#include "testing/temp_dir.h"

namespace oxvane::sql {
namespace {

using namespace std::chrono_literals;

// A pool whose statements give up on a lock after 50 ms, beside another pool
// on the same file that holds the write lock until told to let go.
class LockWaitScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SqliteOptions quick;
    quick.path = dir_.File("test.db");
    quick.busy_timeout_ms = 50;
    db_ = *OpenSqlite(quick);
    holder_db_ = *OpenSqlite(quick);
    ASSERT_TRUE(db_->ExecScript(ctx_, "CREATE TABLE t (v)").ok());
  }

  // The write lock, held by another pool until the transaction ends.
  std::unique_ptr<Tx> HoldLock() {
    auto tx = holder_db_->Begin(ctx_, TxMode::kImmediate);
    EXPECT_TRUE(tx.ok()) << tx.status().message();
    return tx.ok() ? std::move(*tx) : nullptr;
  }

  // The write lock, released `after` from now on a thread of its own.
  std::thread HoldLockFor(std::chrono::milliseconds after) {
    return std::thread([tx = HoldLock(), after]() mutable {
      std::this_thread::sleep_for(after);
      if (tx) {
        EXPECT_TRUE(tx->Commit().ok());
      }
    });
  }

  // An insert through db_ on `ctx`.
  Status Insert(const Context& ctx) { return db_->Exec(ctx, "INSERT INTO t VALUES (1)").status(); }

  testing::TempDir dir_;
  Context ctx_ = Context::Background();
  std::shared_ptr<Db> db_;
  std::shared_ptr<Db> holder_db_;
};

// Within a scope the thread's statements on its pool outwait a lock held far
// longer than the pool's busy timeout; other threads, other pools and the
// time after the scope keep that timeout, and a context still ends the wait.
TEST_F(LockWaitScopeTest, OnlyTheScopesThreadAndPoolWaitLonger) {
  {
    LockWaitScope scope(db_.get(), 60s);
    std::thread holder = HoldLockFor(300ms);
    Status waited = Insert(ctx_);
    holder.join();
    EXPECT_TRUE(waited.ok()) << waited.message();

    std::unique_ptr<Tx> held = HoldLock();
    Status other_thread;
    std::thread([&] { other_thread = Insert(ctx_); }).join();
    EXPECT_EQ(other_thread.message(), "database is locked");
    Status other_pool = holder_db_->Exec(ctx_, "INSERT INTO t VALUES (2)").status();
    EXPECT_EQ(other_pool.message(), "database is locked");
    Status deadline = Insert(ctx_.WithTimeout(100ms));
    EXPECT_TRUE(deadline.Is(kErrDeadlineExceeded)) << deadline.message();
  }
  std::unique_ptr<Tx> held = HoldLock();
  EXPECT_EQ(Insert(ctx_).message(), "database is locked");
}

}  // namespace
}  // namespace oxvane::sql
