/*
 * Tests the loading and running of migrations against a SQLite file in a temporary directory. The
 * fixture opens a new database for each test, turns a small in-memory file tree into migrations
 * and attaches runners to that database. The runner tests then check the outcome with direct
 * queries: the bookkeeping row in schema_migrations and the tables that the scripts touch. The
 * scripts depend on order, since version 2 fills the table that version 1 creates.
 */
#include "lib/migrate/migrate.h"

#include <gtest/gtest.h>

#include "lib/sql/sqlite.h"
#include "testing/temp_dir.h"

namespace oxvane::migrate {
namespace {

// Files of a small tree, sorted by path as the embedder sorts them.
const embed::File kFiles[] = {
    {"000001_create_a.down.sql", "DROP TABLE a;"},
    {"000001_create_a.up.sql", "CREATE TABLE a (v);"},
    {"000002_seed_a.down.sql", "DELETE FROM a;"},
    {"000002_seed_a.up.sql", "INSERT INTO a VALUES (1); INSERT INTO a VALUES (2);"},
    {"000010_create_b.up.sql", "CREATE TABLE b (v);"},
    {"README.md", "not a migration"},
    {"old/000003_x.up.sql", "SELECT nope;"},
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sql::SqliteOptions opts;
    opts.path = dir_.File("m.db");
    auto db = sql::OpenSqlite(opts);
    ASSERT_TRUE(db.ok());
    db_ = *db;
  }
  std::unique_ptr<Runner> Attach(std::vector<Migration> ms) {
    auto r = Runner::Attach(*db_, std::move(ms));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and do not compile in a
    // function that returns a value.
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? std::move(r).value() : nullptr;
  }
  std::vector<Migration> Tree() {
    auto ms = LoadMigrations(embed::Tree(kFiles, std::size(kFiles)));
    EXPECT_TRUE(ms.ok()) << ms.status().message();
    return *ms;
  }
  // Renders each row as version, slash, dirty flag and semicolon, so a clean version 10 reads
  // "10/0;" and a stray second row would break the comparison.
  std::string State() {
    auto rs = db_->Query(ctx_, "SELECT version, dirty FROM schema_migrations");
    EXPECT_TRUE(rs.ok());
    std::string out;
    for (const auto& row : rs->rows) out += sql::AsText(row[0]) + "/" + sql::AsText(row[1]) + ";";
    return out;
  }
  // A failed query yields its error text, which lets a test tell an empty table ("0") from one
  // that was never created.
  std::string Count(std::string_view table) {
    auto rs = db_->Query(ctx_, fmt::format("SELECT count(*) FROM {}", table));
    return rs.ok() ? sql::AsText(rs->rows[0][0]) : rs.status().message();
  }

  testing::TempDir dir_;
  std::shared_ptr<sql::Db> db_;
  Context ctx_ = Context::Background();
};

TEST_F(RunnerTest, LoadsOnlyTopLevelMigrationFilesInOrder) {
  auto ms = Tree();
  // Seven files give three migrations: versions 1 and 2 pair their up and down scripts, version 10
  // has an up script alone, and README.md and the file under old/ are left out.
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].version, 1u);
  EXPECT_EQ(ms[0].name, "000001_create_a");
  EXPECT_EQ(ms[0].up, "CREATE TABLE a (v);");
  EXPECT_EQ(ms[0].down, "DROP TABLE a;");
  EXPECT_EQ(ms[2].version, 10u);
  EXPECT_EQ(ms[2].down, "");

  const embed::File dup[] = {{"1_a.up.sql", "x"}, {"1_b.up.sql", "y"}};
  const embed::File no_up[] = {{"1_a.down.sql", "x"}};
  const embed::File none[] = {{"notes.txt", "x"}};
  struct Case {
    embed::Tree tree;
    std::string message;
  };
  for (const auto& c : {Case{embed::Tree(dup, 2), "duplicate migration version 1: 1_a and 1_b"},
                        Case{embed::Tree(no_up, 1), "migration 1_a has no up script"},
                        Case{embed::Tree(none, 1), "no migration files found"}}) {
    auto r = LoadMigrations(c.tree);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.message);
  }
}

TEST_F(RunnerTest, AppliesPendingMigrationsOnceAndRecordsTheVersion) {
  auto runner = Attach(Tree());
  // Attaching alone has to create the table. Descending order puts "table" before "index", so row
  // 0 is the table and row 1 its index.
  auto schema = db_->Query(ctx_,
                           "SELECT type, name, sql FROM sqlite_master "
                           "WHERE tbl_name = 'schema_migrations' ORDER BY type DESC");
  ASSERT_TRUE(schema.ok());
  ASSERT_EQ(schema->rows.size(), 2u);
  EXPECT_EQ(sql::AsText(schema->rows[0][2]),
            "CREATE TABLE schema_migrations (version uint64,dirty bool)");
  EXPECT_EQ(sql::AsText(schema->rows[1][1]), "version_unique");

  auto none = runner->Version(ctx_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->version.has_value());

  ASSERT_TRUE(runner->UpTo(ctx_, 1).ok());
  EXPECT_EQ(State(), "1/0;");
  ASSERT_TRUE(runner->Up(ctx_).ok());
  // The row is replaced, not added to: after "1/0;" the remaining versions 2 and 10 leave a single
  // row.
  EXPECT_EQ(State(), "10/0;");
  EXPECT_EQ(Count("a"), "2");
  EXPECT_EQ(Count("b"), "0");

  EXPECT_TRUE(runner->Up(ctx_).Is(kErrNoChange));
  EXPECT_EQ(Count("a"), "2");
  // A restart attaches again to the same file and finds nothing to do.
  EXPECT_TRUE(Attach(Tree())->Up(ctx_).Is(kErrNoChange));
}

TEST_F(RunnerTest, FailingScriptRollsBackAndLeavesTheVersionDirty) {
  auto ms = Tree();
  // The first two statements succeed before the third fails, so the rollback has both an insert
  // and a new table to undo.
  ms[1].up = "INSERT INTO a VALUES (1); CREATE TABLE c (v); INSERT INTO missing VALUES (2);";
  auto runner = Attach(ms);
  Status s = runner->Up(ctx_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "apply migration 000002_seed_a: no such table: missing");
  // The dirty mark outlives the rollback of the script that caused it.
  EXPECT_EQ(State(), "2/1;");
  EXPECT_EQ(Count("a"), "0");
  EXPECT_EQ(Count("c"), "no such table: c");

  // From now on the database is refused as it is, without applying anything.
  auto fixed = Attach(Tree());
  s = fixed->Up(ctx_);
  EXPECT_TRUE(s.Is(kErrDirty));
  EXPECT_EQ(s.message(), "Dirty database version 2. Fix and force version.");
  EXPECT_EQ(State(), "2/1;");
  EXPECT_EQ(Count("a"), "0");
  EXPECT_EQ(Count("b"), "no such table: b");
}

TEST_F(RunnerTest, RefusesAVersionItDoesNotKnow) {
  auto runner = Attach(Tree());
  // The dirty flag is 0, so the refusal can only come from the unknown version.
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO schema_migrations VALUES (99, 0)").ok());
  Status s = runner->Up(ctx_);
  EXPECT_EQ(s.message(), "no migration found for version 99");
  EXPECT_EQ(State(), "99/0;");
}

}  // namespace
}  // namespace oxvane::migrate
