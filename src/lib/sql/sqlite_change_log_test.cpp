/*
 * Checks on real SQLite files which counters a write grows, and when. The fixture builds tables
 * linked by a trigger and a foreign key, seeds them and takes the file's log. Each test then reads
 * counters, writes through a pool and compares.
 */
#include "lib/sql/sqlite_change_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/sql/sqlite.h"
#include "testing/temp_dir.h"

namespace oxvane::sql {
namespace {

class SqliteChangeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SqliteOptions opts;
    opts.path = dir_.File("changes.db");
    db_ = *OpenSqlite(opts);
    ASSERT_TRUE(db_->ExecScript(ctx_,
                                "CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT);"
                                "CREATE TABLE b (id INTEGER PRIMARY KEY, v TEXT);"
                                "CREATE TABLE k (id TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID;"
                                "CREATE TABLE c (id INTEGER PRIMARY KEY, a_id INTEGER "
                                "REFERENCES a(id) ON DELETE CASCADE);"
                                "CREATE TRIGGER a_to_b AFTER UPDATE ON a BEGIN "
                                "INSERT INTO b (v) VALUES (new.v); END;"
                                "INSERT INTO a (id, v) VALUES (1, 'x'), (2, 'y');"
                                "INSERT INTO b (id, v) VALUES (1, 'x');"
                                "INSERT INTO c (id, a_id) VALUES (1, 1);")
                    .ok());
    // The seed rows are committed before the log is taken, so counters may already stand above
    // zero and the tests compare differences.
    log_ = SqliteChangeLog::Of(*db_);
    ASSERT_NE(log_, nullptr);
  }

  // The counters of a, b, c and the unnamed one.
  std::vector<uint64_t> Counters() {
    return {log_->Table("a").load(), log_->Table("b").load(), log_->Table("c").load(),
            log_->Unnamed().load()};
  }

  // Members are destroyed in reverse order, so dir_ outlives db_, whose file lies in it.
  testing::TempDir dir_;
  Context ctx_ = Context::Background();
  std::shared_ptr<Db> db_;
  std::shared_ptr<SqliteChangeLog> log_;
};

TEST_F(SqliteChangeLogTest, CommittedChangesGrowTheirTablesCounters) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<uint64_t> grown;  // a, b, c, unnamed
    // What may be seen instead: the engine may report no table for it.
    std::vector<uint64_t> or_grown = {};
  };
  // The cases share one database and depend on their order. The delete on B removes the only
  // seeded row of b; the trigger case then inserts a new one, which the whole-table delete needs
  // in order to change anything.
  const std::vector<Case> cases = {
      {"insert", "INSERT INTO a (v) VALUES ('z')", {1, 0, 0, 0}},
      {"update of no row", "UPDATE a SET v = 'q' WHERE id = 99", {0, 0, 0, 0}},
      {"read", "SELECT * FROM a", {0, 0, 0, 0}},
      {"name in another case", "DELETE FROM B WHERE id = 1", {0, 1, 0, 0}},
      {"trigger writes another table", "UPDATE a SET v = 'w' WHERE id = 2", {1, 1, 0, 0}},
      {"cascade deletes children",
       "PRAGMA foreign_keys = ON; DELETE FROM a WHERE id = 1",
       {1, 0, 1, 0}},
      {"transaction counts once",
       "BEGIN; INSERT INTO a (v) VALUES ('1'); "
       "INSERT INTO a (v) VALUES ('2'); COMMIT",
       {1, 0, 0, 0}},
      {"whole table deleted", "DELETE FROM b", {0, 1, 0, 0}, {0, 0, 0, 1}},
      {"table without rowid", "INSERT INTO k (id, v) VALUES ('p', 'q')", {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> before = Counters();
    ASSERT_TRUE(db_->ExecScript(ctx_, c.script).ok());
    std::vector<uint64_t> after = Counters();
    std::vector<uint64_t> grown;
    // Two inserts in one transaction note table a once and are reported at COMMIT, so the
    // difference is 1, not 2. A row put in k, a table without rowid, passes the update hook by and
    // shows as 1 in the last place.
    for (size_t i = 0; i < after.size(); ++i) grown.push_back(after[i] - before[i]);
    if (!c.or_grown.empty() && grown == c.or_grown) continue;
    EXPECT_EQ(grown, c.grown);
  }
}

TEST_F(SqliteChangeLogTest, OpenTransactionCountsOnlyOnceCommitted) {
  const uint64_t before = log_->Table("a").load();
  auto tx = db_->Begin(ctx_, TxMode::kImmediate);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO a (v) VALUES ('t')").ok());
  // With the transaction open, autocommit is off and SettleChanges holds the name back.
  EXPECT_EQ(log_->Table("a").load(), before);
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ(log_->Table("a").load(), before + 1);
}

TEST_F(SqliteChangeLogTest, EveryPoolOfTheFileFeedsOneLog) {
  SqliteOptions opts;
  opts.path = dir_.File("changes.db");
  std::shared_ptr<Db> other = *OpenSqlite(opts);
  // Compares pointers: both pools must reach the same log object, not merely equal counts.
  EXPECT_EQ(SqliteChangeLog::Of(*other), log_);
  const uint64_t before = log_->Table("b").load();
  ASSERT_TRUE(other->Exec(ctx_, "INSERT INTO b (v) VALUES ('o')").ok());
  EXPECT_EQ(log_->Table("b").load(), before + 1);

  SqliteOptions memory;
  memory.path = ":memory:";
  // SQLite reports an empty path for an in-memory database, so Of returns null. The temporary
  // result keeps the database alive until the whole expression ends.
  EXPECT_EQ(SqliteChangeLog::Of(**OpenSqlite(memory)), nullptr);
}

}  // namespace
}  // namespace oxvane::sql
