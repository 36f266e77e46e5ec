// Numbering existing rows for a new auto-number column, on SQLite.

#include "tables/auto_number.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/sql/sqlite.h"
#include "testing/temp_dir.h"

namespace oxvane::tables {
namespace {

// Each test gets a new fixture object from GoogleTest, and so its own database file; tables made
// in one test are not seen by another.
class BackfillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sql::SqliteOptions o;
    o.path = dir_.File("user.db");
    auto db = sql::OpenSqlite(o);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    auto d = query::DialectFor("sqlite");
    ASSERT_TRUE(d.ok());
    dialect_ = *d;
  }
  void Exec(const std::string& sql) {
    Status st = db_->ExecScript(ctx_, sql);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // "key=number" for every row, in key order.
  std::vector<std::string> Numbers(const std::string& table) {
    // The sort by key lets the tests compare against a fixed list; without it SQLite could return
    // the rows in any order.
    auto rs = db_->Query(ctx_, "SELECT k, n FROM " + table + " ORDER BY k", {});
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    std::vector<std::string> out;
    if (!rs.ok()) return out;
    for (const sql::Row& r : rs->rows) {
      out.push_back(sql::AsText(r[0]) + "=" +
                    (std::holds_alternative<sql::Null>(r[1]) ? "null" : sql::AsText(r[1])));
    }
    return out;
  }
  Result<int64_t> Backfill(const std::string& table, size_t batch) {
    return BackfillAutoNumberColumn(ctx_, *db_, dialect_, "main", table, "n", "k", batch);
  }

  Context ctx_ = Context::Background();
  testing::TempDir dir_;
  // Declared after dir_, so this handle is released before the directory object that holds its
  // file is destroyed.
  std::shared_ptr<sql::Db> db_;
  query::Dialect dialect_;
};

TEST_F(BackfillTest, NumbersInKeyOrderAcrossBatches) {
  Exec(
      "CREATE TABLE ints (k INTEGER PRIMARY KEY, n INTEGER);"
      "INSERT INTO ints (k) VALUES (10), (2), (33), (7), (5);"
      "CREATE TABLE texts (k TEXT PRIMARY KEY, n INTEGER);"
      "INSERT INTO texts (k) VALUES ('b'), ('a'), ('c');"
      "CREATE TABLE none (k INTEGER PRIMARY KEY, n INTEGER);");
  // Batch sizes below, at and above the row count give the same numbers.
  for (size_t batch : {1u, 2u, 5u, 1000u}) {
    SCOPED_TRACE(batch);
    // Clears the numbers of the previous batch size, so a run that wrote nothing could not pass on
    // leftovers.
    Exec("UPDATE ints SET n = NULL");
    auto next = Backfill("ints", batch);
    ASSERT_TRUE(next.ok()) << next.status().message();
    // Five rows take 1 to 5, which leaves 6 as the next number.
    EXPECT_EQ(*next, 6);
    EXPECT_EQ(Numbers("ints"), (std::vector<std::string>{"2=1", "5=2", "7=3", "10=4", "33=5"}));
  }
  // The text keys went in as b, a, c, so numbering by insertion would give b=1. With a batch of 2
  // the second read has to resume after 'b' and finds only 'c'.
  auto next = Backfill("texts", 2);
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_EQ(*next, 4);
  EXPECT_EQ(Numbers("texts"), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  next = Backfill("none", 2);
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_EQ(*next, 1);
}

TEST_F(BackfillTest, AFailingRowLeavesNoRowNumbered) {
  Exec(
      "CREATE TABLE capped (k INTEGER PRIMARY KEY, n INTEGER CHECK (n IS NULL OR n < 3));"
      "INSERT INTO capped (k) VALUES (1), (2), (3), (4);");
  // The CHECK admits 1 and 2, so the first batch of two succeeds and key 3 fails in the second.
  // Finding all four rows null then shows that the rollback also covers the finished batch.
  auto next = Backfill("capped", 2);
  ASSERT_FALSE(next.ok());
  // rfind with start position 0 can only match at the beginning, so this is a prefix test that
  // leaves the database's own wording open.
  EXPECT_EQ(next.status().message().rfind("backfill row 3: ", 0), 0u) << next.status().message();
  EXPECT_EQ(Numbers("capped"), (std::vector<std::string>{"1=null", "2=null", "3=null", "4=null"}));
  auto missing = BackfillAutoNumberColumn(ctx_, *db_, dialect_, "main", "nowhere", "n", "k");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message().rfind("list existing rows: ", 0), 0u)
      << missing.status().message();
}

}  // namespace
}  // namespace oxvane::tables
