/*
 * Checks nested transactions against a real SQLite file in a temporary directory. Each test opens
 * an outer transaction, binds a Db to it, and works through savepoints begun on that Db. Results
 * are read in two ways: through the bound Db, which sees the transaction's own uncommitted rows,
 * and through db_, which shows only what has been committed.
 */
#include "lib/sql/tx_db.h"

#include <gtest/gtest.h>

#include "lib/sql/sqlite.h"
#include "testing/temp_dir.h"

namespace oxvane::sql {
namespace {

class TxDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SqliteOptions opts;
    opts.path = dir_.File("t.db");
    auto db = OpenSqlite(opts);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    ASSERT_TRUE(db_->ExecScript(ctx_, "CREATE TABLE t (v TEXT)").ok());
  }
  // Reads through db_, outside any transaction a test has open. The ORDER BY lets tests compare
  // against a fixed list.
  std::vector<std::string> Values() {
    auto rs = db_->Query(ctx_, "SELECT v FROM t ORDER BY v");
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    std::vector<std::string> out;
    if (rs.ok()) {
      for (const Row& r : rs->rows) out.push_back(AsText(r[0]));
    }
    return out;
  }
  // Takes an Executor so that the same helper writes through the bound Db and through a nested Tx.
  void Insert(Executor& ex, const std::string& v) {
    auto r = ex.Exec(ctx_, "INSERT INTO t (v) VALUES (?)", {Text(v)});
    ASSERT_TRUE(r.ok()) << r.status().message();
  }

  testing::TempDir dir_;
  Context ctx_ = Context::Background();
  std::shared_ptr<Db> db_;
};

TEST_F(TxDbTest, NestedTransactionsAreSavepointsOfTheOuterOne) {
  auto outer = db_->Begin(ctx_, TxMode::kImmediate);
  ASSERT_TRUE(outer.ok()) << outer.status().message();
  std::shared_ptr<Db> bound = BindToTx(**outer);
  Insert(*bound, "a");
  {
    auto kept = bound->Begin(ctx_, TxMode::kImmediate);
    ASSERT_TRUE(kept.ok());
    Insert(**kept, "b");
    // A store's own transaction inside a step: released with its step.
    ASSERT_TRUE(WithTx(*bound, ctx_, TxMode::kImmediate, [&](Tx& inner) {
                  Insert(inner, "c");
                  return Status();
                }).ok());
    ASSERT_TRUE((*kept)->Commit().ok());
    // The savepoint is already released, so this must be refused without reaching the outer
    // transaction.
    EXPECT_TRUE((*kept)->Commit().Is(kErrTxDone));
  }
  {
    auto undone = bound->Begin(ctx_, TxMode::kImmediate);
    ASSERT_TRUE(undone.ok());
    Insert(**undone, "d");
    ASSERT_TRUE((*undone)->Rollback().ok());
    // A finished nested Tx must refuse statements too; passed on, they would run directly in the
    // outer transaction.
    EXPECT_TRUE((*undone)->Exec(ctx_, "SELECT 1").status().Is(kErrTxDone));
  }
  {
    auto abandoned = bound->Begin(ctx_, TxMode::kImmediate);
    ASSERT_TRUE(abandoned.ok());
    Insert(**abandoned, "e");
  }  // destroyed unfinished: rolled back
  auto seen = bound->Query(ctx_, "SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(seen.ok());
  // Left are a, written directly, b from the committed savepoint and c from the one nested in it;
  // d and e were rolled back.
  ASSERT_EQ(seen->rows.size(), 3u);
  // Nothing is visible outside before the outer commit, everything kept after.
  EXPECT_TRUE(Values().empty());
  ASSERT_TRUE((*outer)->Commit().ok());
  EXPECT_EQ(Values(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(TxDbTest, RollingBackTheOuterTransactionUndoesReleasedSavepoints) {
  {
    auto outer = db_->Begin(ctx_, TxMode::kImmediate);
    ASSERT_TRUE(outer.ok());
    std::shared_ptr<Db> bound = BindToTx(**outer);
    auto step = bound->Begin(ctx_, TxMode::kImmediate);
    ASSERT_TRUE(step.ok());
    Insert(**step, "x");
    ASSERT_TRUE((*step)->Commit().ok());
    // Releasing the savepoint only merged x into the outer transaction, so this rollback must
    // still remove it. By now `step` is done, and its destructor sends nothing to the ended
    // transaction.
    ASSERT_TRUE((*outer)->Rollback().ok());
  }
  EXPECT_TRUE(Values().empty());
}

}  // namespace
}  // namespace oxvane::sql
