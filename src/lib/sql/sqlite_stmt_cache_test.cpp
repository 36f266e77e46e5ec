// Statements kept per SQLite connection: they follow schema changes, hold no
// read snapshot between calls, and check their arguments on every use.

#include <gtest/gtest.h>

#include "lib/sql/sqlite.h"
#include "testing/temp_dir.h"

namespace oxvane::sql {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<Db> OpenPool() {
    SqliteOptions o;
    o.path = dir_.File("c.db");
    o.pool.max_open = 1;  // one connection, so every call reuses its statements
    auto db = OpenSqlite(o);
    EXPECT_TRUE(db.ok()) << db.status().message();
    return *db;
  }
  void Must(Db& db, std::string_view sql, const Args& args = {}) {
    auto r = db.Exec(ctx_, sql, args);
    ASSERT_TRUE(r.ok()) << r.status().message();
  }
  testing::TempDir dir_;
  Context ctx_ = Context::Background();
};

TEST_F(StatementCacheTest, FollowsSchemaChangesOfOtherConnections) {
  auto a = OpenPool();
  auto b = OpenPool();
  Must(*a, "CREATE TABLE t (x INTEGER)");
  Must(*a, "INSERT INTO t VALUES (1)");
  auto before = a->Query(ctx_, "SELECT * FROM t");
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->columns.size(), 1u);
  Must(*b, "ALTER TABLE t ADD COLUMN y TEXT DEFAULT 'd'");
  auto after = a->Query(ctx_, "SELECT * FROM t");
  ASSERT_TRUE(after.ok()) << after.status().message();
  ASSERT_EQ(after->columns.size(), 2u);
  EXPECT_EQ(after->rows[0][1], Value(std::string("d")));
}

TEST_F(StatementCacheTest, StoppedAndFailedStatementsReleaseTheirSnapshot) {
  auto a = OpenPool();
  auto b = OpenPool();
  Must(*a, "CREATE TABLE t (x INTEGER PRIMARY KEY)");
  Must(*a, "INSERT INTO t VALUES (1), (2), (3)");
  for (int round = 0; round < 2; ++round) {
    Status stopped = a->QueryEach(ctx_, "SELECT x FROM t ORDER BY x", {},
                                  [](const auto&, const Row&) { return Status::Error("enough"); });
    EXPECT_EQ(stopped.message(), "enough");
    auto dup = a->Exec(ctx_, "INSERT INTO t VALUES (?)", {int64_t{1}});
    EXPECT_FALSE(dup.ok());
    Must(*b, "INSERT INTO t VALUES (?)", {int64_t{10 + round}});
    // No reader of `a` holds the log: a full checkpoint completes.
    auto ck = b->Query(ctx_, "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(ck.ok()) << ck.status().message();
    EXPECT_EQ(ck->rows[0][0], Value(int64_t{0})) << "round " << round;
  }
  auto n = a->Query(ctx_, "SELECT count(*) FROM t");
  EXPECT_EQ(n->rows[0][0], Value(int64_t{5}));
}

TEST_F(StatementCacheTest, ArgumentsAreCheckedOnEveryUse) {
  auto a = OpenPool();
  Must(*a, "CREATE TABLE t (x TEXT)");
  Must(*a, "INSERT INTO t VALUES (?)", {std::string("one")});
  auto wrong = a->Query(ctx_, "SELECT x FROM t WHERE x = ?", {});
  EXPECT_EQ(wrong.status().message(), "sql: expected 1 arguments, got 0");
  for (const char* want : {"one", "one"}) {
    std::string key = "on";
    key += "e";  // the argument's memory differs between uses
    auto r = a->Query(ctx_, "SELECT x FROM t WHERE x = ?", {key});
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0][0], Value(std::string(want)));
  }
  auto none = a->Query(ctx_, "SELECT x FROM t WHERE x = ?", {std::string("two")});
  EXPECT_TRUE(none->rows.empty());
  // Scripts of several statements still run whole.
  Must(*a, "INSERT INTO t VALUES ('a'); INSERT INTO t VALUES ('b')");
  EXPECT_EQ(a->Query(ctx_, "SELECT count(*) FROM t")->rows[0][0], Value(int64_t{3}));
}

}  // namespace
}  // namespace oxvane::sql
