#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/sql/sql.h"

namespace oxvane::sql {
namespace {

using namespace std::chrono_literals;

// What the fake connections of one test saw.
struct Journal {
  std::mutex mu;
  std::vector<std::string> statements;  // guarded by mu
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<bool> fail_connect{false};
  std::atomic<bool> fail_commit{false};
  std::atomic<int> last_query_by{0};  // the number of the connection that last ran a Query

  void Add(std::string_view s) {
    std::lock_guard lock(mu);
    statements.emplace_back(s);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(statements, {});
  }
};

class FakeConn : public Conn {
 public:
  explicit FakeConn(Journal* j) : j_(j), number_(++j_->opened) {}
  ~FakeConn() override { j_->closed++; }
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args&) override {
    OX_RETURN_IF_ERROR(ctx.Err());
    j_->Add(sql);
    if (sql == "BREAK") broken_ = true;
    if (sql == "COMMIT" && j_->fail_commit) return Status::Error("database is locked", "5");
    return ExecResult{};
  }
  Result<ResultSet> Query(const Context&, std::string_view sql, const Args&) override {
    j_->Add(sql);
    j_->last_query_by = number_;
    return ResultSet{};
  }
  Status QueryEach(
      const Context&, std::string_view sql, const Args&,
      const std::function<Status(const std::vector<std::string>&, const Row&)>&) override {
    j_->Add(sql);
    return Status();
  }
  Status ExecScript(const Context&, std::string_view sql) override {
    j_->Add(sql);
    return Status();
  }
  Status Ping(const Context&) override { return Status(); }
  bool Broken() const override { return broken_; }

 private:
  Journal* j_;
  const int number_;  // 1 for the first connection the test opened
  bool broken_ = false;
};

std::shared_ptr<Db> FakePool(Journal* j, PoolOptions opts) {
  return NewPool(
      [j](const Context&) -> Result<std::unique_ptr<Conn>> {
        if (j->fail_connect) return Status::Error("connect refused");
        return std::unique_ptr<Conn>(std::make_unique<FakeConn>(j));
      },
      std::move(opts));
}

TEST(PoolTest, MaxOpenMakesBorrowersWaitAndRespectsTheirContext) {
  Journal j;
  auto db = FakePool(&j, {.max_open = 2});
  auto ctx = Context::Background();
  auto a = db->Begin(ctx);
  auto b = db->Begin(ctx);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(db->OpenConnections(), 2);

  // Deadline: the third borrower gives up with the context's error.
  auto start = std::chrono::steady_clock::now();
  auto c = db->Begin(ctx.WithTimeout(50ms));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.status().Is(kErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Cancellation from another thread wakes a waiting borrower.
  auto cancellable = ctx.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    cancellable.Cancel();
  });
  auto d = db->Exec(cancellable, "SELECT 1");
  canceller.join();
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.status().Is(kErrCanceled));

  // A connection given back is handed to the next waiter.
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE((*a)->Commit().ok());
  });
  auto e = db->Exec(ctx.WithTimeout(5s), "SELECT 2");
  releaser.join();
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(j.opened.load(), 2);
}

// Under load a borrower that has waited is never overtaken: a connection
// given back goes to the longest waiter, not to whoever asks next, which is
// often the thread that just gave it back.
TEST(PoolTest, BorrowersAreServedInTheOrderTheyCame) {
  Journal j;
  auto db = FakePool(&j, {.max_open = 1});
  auto ctx = Context::Background().WithTimeout(10s);
  auto held = db->Begin(ctx);
  ASSERT_TRUE(held.ok());
  j.Take();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] { EXPECT_TRUE(db->Exec(ctx, "W" + std::to_string(i)).ok()); });
    std::this_thread::sleep_for(100ms);  // each is in line before the next comes
  }
  ASSERT_TRUE((*held)->Commit().ok());
  EXPECT_TRUE(db->Exec(ctx, "again").ok());  // the releasing thread asks at once
  for (auto& t : waiters) t.join();
  EXPECT_EQ(j.Take(), (std::vector<std::string>{"COMMIT", "W0", "W1", "W2", "again"}));
  EXPECT_EQ(j.opened.load(), 1);

  // A slot freed by a dropped connection also goes to the waiter, which opens
  // a new one, and a closed pool sends its waiters away.
  auto broken = db->Begin(ctx);
  ASSERT_TRUE(broken.ok());
  std::thread next([&] { EXPECT_TRUE(db->Exec(ctx, "after drop").ok()); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*broken)->Exec(ctx, "BREAK").ok());
  ASSERT_TRUE((*broken)->Commit().ok());
  next.join();
  EXPECT_EQ(j.opened.load(), 2);
  EXPECT_EQ(db->OpenConnections(), 1);

  auto last = db->Begin(ctx);
  ASSERT_TRUE(last.ok());
  std::thread sent_away([&] { EXPECT_TRUE(db->Exec(ctx, "x").status().Is(kErrDbClosed)); });
  std::this_thread::sleep_for(100ms);
  db->Close();
  sent_away.join();
  (void)(*last)->Rollback();
  EXPECT_EQ(db->OpenConnections(), 0);
}

TEST(PoolTest, KeepsAtMostMaxIdleAndDropsBrokenAndExpired) {
  Journal j;
  auto db = FakePool(&j, {.max_open = 0, .max_idle = 1, .max_idle_time = 40ms});
  auto ctx = Context::Background();
  {
    auto a = db->Begin(ctx);
    auto b = db->Begin(ctx);
    auto c = db->Begin(ctx);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(db->OpenConnections(), 3);
  }  // all three roll back and return
  EXPECT_EQ(db->OpenConnections(), 1);
  EXPECT_EQ(j.closed.load(), 2);

  // The idle one is reused.
  ASSERT_TRUE(db->Exec(ctx, "SELECT 1").ok());
  EXPECT_EQ(j.opened.load(), 3);

  // A broken connection is not kept.
  ASSERT_TRUE(db->Exec(ctx, "BREAK").ok());
  EXPECT_EQ(db->OpenConnections(), 0);

  // An idle connection past max_idle_time is closed instead of reused.
  ASSERT_TRUE(db->Exec(ctx, "SELECT 1").ok());
  int opened = j.opened.load();
  std::this_thread::sleep_for(80ms);
  ASSERT_TRUE(db->Exec(ctx, "SELECT 1").ok());
  EXPECT_EQ(j.opened.load(), opened + 1);
  EXPECT_EQ(db->OpenConnections(), 1);
}

// A thread is lent the connection it gave back last, warm with its statements
// and pages, even when others went back after it; a thread with none of its
// own gets the one given back last.
TEST(PoolTest, AThreadGetsBackTheConnectionItReturned) {
  Journal j;
  auto db = FakePool(&j, {.max_open = 0, .max_idle = 4});
  auto ctx = Context::Background();
  // The number of the connection a borrow of the calling thread is lent.
  auto lent = [&] {
    EXPECT_TRUE(db->Query(ctx, "which").ok());
    return j.last_query_by.load();
  };
  int theirs = 0;
  std::promise<void> held, release;
  std::thread other([&] {
    EXPECT_TRUE(db->WithConn(ctx, [&](Executor& c) {
                    OX_RETURN_IF_ERROR(c.Query(ctx, "which").status());
                    theirs = j.last_query_by;
                    held.set_value();
                    release.get_future().wait();
                    return Status();
                  }).ok());
  });
  held.get_future().wait();
  const int mine = lent();
  release.set_value();
  other.join();  // `theirs` went back after `mine`
  ASSERT_NE(mine, theirs);
  int newcomer = 0;
  std::thread([&] { newcomer = lent(); }).join();
  EXPECT_EQ(newcomer, theirs);
  EXPECT_EQ(lent(), mine);
  EXPECT_EQ(j.opened.load(), 2);
}

// A held connection serves every statement of the hold and goes back however
// the hold ends; one a statement broke is exchanged before the next, and a
// failed borrow never calls the function.
TEST(PoolTest, WithConnHoldsOneConnectionAndGivesItBack) {
  Journal j;
  auto db = FakePool(&j, {.max_open = 1});
  auto ctx = Context::Background();
  Status failed = db->WithConn(ctx, [&](Executor& conn) -> Status {
    EXPECT_TRUE(conn.Query(ctx, "a").ok());
    EXPECT_TRUE(conn.Query(ctx, "b").ok());
    return Status::Error("the caller's");
  });
  EXPECT_EQ(failed.message(), "the caller's");
  EXPECT_EQ(j.opened.load(), 1);
  // With one connection at most, a borrow now waits out its time if the
  // hold kept it.
  EXPECT_TRUE(db->Exec(ctx.WithTimeout(1s), "c").ok());
  EXPECT_EQ(j.opened.load(), 1);

  Status after_break = db->WithConn(ctx, [&](Executor& conn) -> Status {
    OX_RETURN_IF_ERROR(conn.Exec(ctx, "BREAK").status());
    return conn.Query(ctx, "d").status();
  });
  EXPECT_TRUE(after_break.ok()) << after_break.message();
  EXPECT_EQ(j.opened.load(), 2);
  EXPECT_EQ(j.closed.load(), 1);
  EXPECT_EQ(db->OpenConnections(), 1);
  EXPECT_EQ(j.Take(), (std::vector<std::string>{"a", "b", "c", "BREAK", "d"}));

  db->Close();
  bool ran = false;
  Status closed = db->WithConn(ctx, [&](Executor&) {
    ran = true;
    return Status();
  });
  EXPECT_TRUE(closed.Is(kErrDbClosed));
  EXPECT_FALSE(ran);
  EXPECT_EQ(db->OpenConnections(), 0);
}

TEST(PoolTest, ConnectFailureAndCloseDoNotLeakSlots) {
  Journal j;
  auto db = FakePool(&j, {.max_open = 1});
  auto ctx = Context::Background();
  j.fail_connect = true;
  auto r = db->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "connect refused");
  EXPECT_EQ(db->OpenConnections(), 0);
  j.fail_connect = false;
  EXPECT_TRUE(db->Exec(ctx.WithTimeout(1s), "SELECT 1").ok());

  db->Close();
  EXPECT_EQ(db->OpenConnections(), 0);
  auto after = db->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.status().Is(kErrDbClosed));
}

TEST(PoolTest, TxIssuesModeStatementsAndEndsExactlyOnce) {
  Journal j;
  PoolOptions opts;
  opts.begin_immediate = "START TRANSACTION READ WRITE";
  auto db = FakePool(&j, opts);
  auto ctx = Context::Background();
  {
    auto tx = db->Begin(ctx, TxMode::kImmediate);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(ctx, "INSERT").ok());
    ASSERT_TRUE((*tx)->Commit().ok());
    EXPECT_TRUE((*tx)->Commit().Is(kErrTxDone));
    EXPECT_TRUE((*tx)->Rollback().Is(kErrTxDone));
    EXPECT_TRUE((*tx)->Exec(ctx, "INSERT").status().Is(kErrTxDone));
  }
  EXPECT_EQ(j.Take(),
            (std::vector<std::string>{"START TRANSACTION READ WRITE", "INSERT", "COMMIT"}));

  { auto tx = db->Begin(ctx); }  // dropped without Commit
  EXPECT_EQ(j.Take(), (std::vector<std::string>{"BEGIN", "ROLLBACK"}));

  // WithTx: an error from the body rolls back and comes back unchanged.
  Status s = WithTx(*db, ctx, TxMode::kDeferred, [&](Tx& tx) -> Status {
    OX_RETURN_IF_ERROR(tx.Exec(ctx, "UPDATE").status());
    return Status::Error("boom");
  });
  EXPECT_EQ(s.message(), "boom");
  EXPECT_EQ(j.Take(), (std::vector<std::string>{"BEGIN", "UPDATE", "ROLLBACK"}));

  // A failing COMMIT is reported and the transaction is rolled back.
  j.fail_commit = true;
  s = WithTx(*db, ctx, TxMode::kDeferred, [&](Tx&) { return Status(); });
  EXPECT_EQ(s.message(), "database is locked");
  EXPECT_EQ(j.Take(), (std::vector<std::string>{"BEGIN", "COMMIT", "ROLLBACK"}));
}

TEST(PoolTest, TxIsBoundToTheContextOfBegin) {
  Journal j;
  auto db = FakePool(&j, {});
  auto ctx = Context::Background().WithCancel();
  auto tx = db->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  ctx.Cancel();
  EXPECT_TRUE((*tx)->Exec(Context::Background(), "INSERT").status().Is(kErrCanceled));
  EXPECT_TRUE((*tx)->Commit().Is(kErrCanceled));
  EXPECT_EQ(j.Take(), (std::vector<std::string>{"BEGIN", "ROLLBACK"}));
}

}  // namespace
}  // namespace oxvane::sql
