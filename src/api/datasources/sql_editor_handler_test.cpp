// The SQL editor against SQLite, PostgreSQL and MariaDB.

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "security/settings.h"
#include "sqlimport/sqlimport.h"
#include "testing/sql_tools_fixture.h"

namespace oxvane::handlers::datasource_testing {
namespace {

using EditorTest = SqlToolsTest;

TEST_P(EditorTest, StatementRules) {
  struct Case {
    std::string sql;
    int status;
    std::string code_or_type;
  };
  // One trailing semicolon is cut after trimming, and then any semicolon left counts as a second
  // statement, even inside a literal: SELECT 1;; becomes SELECT 1; and is refused, and so is
  // SELECT ';' AS a. A lone ; is cut to nothing, and the empty check comes first, so it answers
  // missing_field.
  const std::vector<Case> cases = {
      {"SELECT 1 AS a;", 200, "rows"},
      {"  select 1 AS a  ", 200, "rows"},
      {"-- note\nSELECT 1 AS a", 200, "rows"},
      {"/* note */ SELECT 1 AS a", 200, "rows"},
      {"SELECT 1;;", 400, "multiple_statements"},
      {"SELECT ';' AS a", 400, "multiple_statements"},
      {"SELECT 1; SELECT 2", 400, "multiple_statements"},
      {";", 400, "missing_field"},
      {"   ", 400, "missing_field"},
      {"SELEKT 1", 400, "exec_failed"},  // not a read kind: executed, and refused
      {"SELECT * FROM no_such_table_x", 400, "query_failed"},
  };
  for (const Case& c : cases) {
    Answer a = RunSQL(c.sql);
    EXPECT_EQ(a.status, c.status) << c.sql << ": " << a.raw;
    if (c.status == 200) {
      EXPECT_EQ(a.Text("type"), c.code_or_type) << c.sql;
    } else {
      EXPECT_EQ(a.ErrorCode(), c.code_or_type) << c.sql << ": " << a.raw;
    }
  }
  EXPECT_EQ(RunSQL(";").ErrorMessage(), "sql is required");
  EXPECT_EQ(RunSQL("SELECT 1;;").ErrorMessage(), "only one SQL statement is allowed per execution");
  // Nothing above was a successful write, so nothing was audited.
  EXPECT_TRUE(AuditEntries().empty());
}

TEST_P(EditorTest, ReadsAreCappedAtOneThousandRows) {
  const std::string t = Table("nums");
  OX_ASSERT_OK(user_->ExecScript(ctx_, "CREATE TABLE " + t + " (n INTEGER, s VARCHAR(10))"));
  {
    auto tx = user_->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    // 1001 rows are one more than the cap, the least that can show truncation.
    for (int i = 1; i <= 1001; ++i) {
      ASSERT_TRUE(
          (*tx)->Exec(ctx_, "INSERT INTO " + t + " VALUES (" + std::to_string(i) + ", NULL)").ok());
    }
    OX_ASSERT_OK((*tx)->Commit());
  }
  struct Case {
    std::string where;
    size_t rows;
    bool truncated;
  };
  // n <= 1000 matches exactly the cap and must not count as truncated; n > 0 matches 1001, so 1000
  // rows come back with the flag set.
  for (const Case& c : std::vector<Case>{{"n <= 1000", 1000, false},
                                         {"n > 0", 1000, true},
                                         {"n < 0", 0, false},
                                         {"n = 7", 1, false}}) {
    // n is selected twice on purpose: the column list keeps both, while a row, being an object
    // keyed by name, holds n once.
    Answer a = RunSQL("SELECT n, s, n AS n FROM " + t + " WHERE " + c.where + " ORDER BY n");
    ASSERT_EQ(a.status, 200) << a.raw;
    const json::Object& o = a.body.as_object();
    EXPECT_EQ(o.at("type"), "rows");
    EXPECT_EQ(json::Write(o.at("columns")), R"(["n","s","n"])");
    EXPECT_EQ(a.List("rows").size(), c.rows) << c.where;
    // Empty and false values are left out of the answer, so the keys rows and truncated must be
    // missing, not merely empty or false.
    EXPECT_EQ(o.contains("rows"), c.rows > 0) << c.where;
    EXPECT_EQ(o.contains("truncated"), c.truncated) << c.where;
    if (c.rows == 1) {
      EXPECT_EQ(json::Write(a.List("rows")[0]), R"({"n":7,"s":null})");
    }
  }
}

// The editor answers values in the form the records show: bytes as "\\x"
// hex text, floats JSON has no number for as words, big integers exact.
TEST_P(EditorTest, ValuesAnswerInTheRecordsForm) {
  struct Case {
    std::vector<std::string> on;
    std::string select, want;  // want: the JSON text of the one row
  };
  const std::vector<std::string> all = {"sqlite", "postgres", "mariadb"};
  // PostgreSQL reads X'..' as a bit string, so its bytes are written as a bytea cast.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through one would answer
  // 9007199254740992.
  const std::vector<Case> cases = {
      {{"sqlite", "mariadb"}, "SELECT X'00ff27' AS b", R"({"b":"\\x00ff27"})"},
      {{"sqlite", "mariadb"}, "SELECT X'' AS b", R"({"b":"\\x"})"},
      {{"postgres"}, "SELECT '\\x00ff27'::bytea AS b", R"({"b":"\\x00ff27"})"},
      {{"postgres"},
       "SELECT 'NaN'::float8 AS n, 'Infinity'::float4 AS i, '-Infinity'::float8 AS m",
       R"({"i":"Infinity","m":"-Infinity","n":"NaN"})"},
      {all, "SELECT 9007199254740993 AS n", R"({"n":9007199254740993})"},
      {all, "SELECT 'café' AS t", R"({"t":"café"})"},
  };
  for (const Case& c : cases) {
    if (std::find(c.on.begin(), c.on.end(), db_type_) == c.on.end()) continue;
    SCOPED_TRACE(c.select);
    Answer a = RunSQL(c.select);
    ASSERT_EQ(a.status, 200) << a.raw;
    ASSERT_EQ(a.List("rows").size(), 1u);
    EXPECT_EQ(json::Write(a.List("rows")[0]), c.want);
  }
}

TEST_P(EditorTest, WritesAreAuditedAndRefreshTheCatalogue) {
  const std::string bare = Bare("w");
  const std::string t = Table("w");
  Answer created = RunSQL("CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, v VARCHAR(20))");
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.Text("type"), "exec");
  // No sync is called here: the table can be in the catalogue only because the handler refreshed
  // it after the CREATE.
  EXPECT_TRUE(Catalogue(id_).tables.count(schema_ + "." + bare));
  Answer inserted = RunSQL("INSERT INTO " + t + " (id, v) VALUES (1, 'a'), (2, 'b');");
  ASSERT_EQ(inserted.status, 200) << inserted.raw;
  EXPECT_EQ(inserted.raw, "{\"type\":\"exec\",\"rows_affected\":2}\n");  // declared order
  auto audit = AuditEntries();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].action, "execute_sql");
  EXPECT_EQ(audit[0].target, "CREATE");
  EXPECT_EQ(audit[1].target, "INSERT");
  // The audit holds the statement as it was run, without the trailing semicolon that was sent.
  EXPECT_EQ(audit[1].details, "INSERT INTO " + t + " (id, v) VALUES (1, 'a'), (2, 'b')");
  // Key 1 is taken, so the statement fails; the handler returns before it writes an audit entry,
  // and the count stays at 2.
  Answer failed = RunSQL("INSERT INTO " + t + " (id, v) VALUES (1, 'dup')");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.ErrorCode(), "exec_failed");
  EXPECT_EQ(AuditEntries().size(), 2u);
}

// A statement that changes its session leaves it behind with its connection:
// the next statement, whoever sends it, starts from the settings every
// connection starts with.
TEST_P(EditorTest, ASessionChangeEndsWithItsStatement) {
  auto probe = SessionChange();
  if (!probe) GTEST_SKIP() << "an SQLite connection's session is the process's own";
  // Several rounds, because a pool could hand the read a connection other than the changed one and
  // so hide a leak in a single round.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(RunSQL(probe->change).status, 200);
    Answer read = RunSQL(probe->read);
    ASSERT_EQ(read.status, 200) << read.raw;
    EXPECT_EQ(json::Write(read.List("rows")[0]), probe->fresh);
  }
}

TEST_P(EditorTest, WithWrappingAWriteCountsAsAWrite) {
  if (db_type_ == "mariadb") GTEST_SKIP() << "MariaDB has no WITH before INSERT";
  const std::string t = Table("cte");
  OX_ASSERT_OK(user_->ExecScript(ctx_, "CREATE TABLE " + t + " (n INTEGER)"));
  Answer a = RunSQL("WITH x AS (SELECT 5 AS n) INSERT INTO " + t + " SELECT n FROM x");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.Text("type"), "exec");
  ASSERT_EQ(AuditEntries().size(), 1u);
  // The target is the statement's leading word, so the entry says WITH although the statement
  // inserts.
  EXPECT_EQ(AuditEntries()[0].target, "WITH");
  EXPECT_EQ(UserCount("SELECT count(*) FROM " + t), 1);
}

TEST_P(EditorTest, TheTimeLimitCancelsTheStatementOnTheServer) {
  if (db_type_ == "mariadb") GTEST_SKIP() << "SLEEP() ends quietly when killed";
  // Left alone, the statement would sleep 20 seconds or, on SQLite, recurse without end, so a
  // query_failed answer within 10 seconds points to the 700 ms limit.
  MakeToolsHandler(std::chrono::milliseconds(700));
  const std::string slow = db_type_ == "postgres"
                               ? "SELECT pg_sleep(20)"
                               : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                 "SELECT count(*) FROM c";
  auto start = std::chrono::steady_clock::now();
  Answer a = RunSQL(slow);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.ErrorCode(), "query_failed");
  EXPECT_LT(took, std::chrono::seconds(10));
  if (db_type_ == "postgres") {
    // No backend of the server still runs the statement.
    int64_t running = -1;
    // The backend may take a moment to notice the cancel, so this polls for about 5 seconds (50
    // waits of 100 ms). The start value -1 makes the loop ask at least once.
    for (int i = 0; i < 50 && running != 0; ++i) {
      // The state matters because an idle backend still shows its last query. The exact match
      // keeps this counting query from finding itself.
      running = UserCount(
          "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(20)' AND state = "
          "'active'");
      if (running != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(running, 0);
  }
}

TEST_P(EditorTest, AStatementPastTheLimitIsRefusedUnrun) {
  if (db_type_ != "sqlite") GTEST_SKIP() << "refused before any database is asked";
  security::Settings settings;
  // Without the larger body limit, the request could be turned away for its body size before the
  // statement check is reached.
  settings.max_body_mb = 64;  // an administrator's larger body limit
  security::Store store(settings);
  MakeToolsHandler(std::chrono::seconds(30), kDefaultMaxUploadBytes, &store);
  const std::string t = Table("big");
  OX_ASSERT_OK(user_->ExecScript(ctx_, "CREATE TABLE " + t + " (v TEXT)"));
  std::string big = "INSERT INTO " + t + " VALUES ('";
  // The x's alone fill kMaxStatementBytes, 16 MiB, which is still allowed; the SQL around them
  // takes the statement over.
  big += std::string(sqlimport::kMaxStatementBytes, 'x') + "')";
  Answer a = RunSQL(big);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.ErrorCode(), "statement_too_large");
  EXPECT_EQ(a.ErrorMessage(), "the statement is larger than 16 MiB");
  // The size is checked before the handler asks for the pool or classifies the statement, so
  // neither a row nor an audit entry may appear.
  EXPECT_EQ(UserCount("SELECT count(*) FROM " + t), 0);
  EXPECT_TRUE(AuditEntries().empty());
}

TEST_P(EditorTest, AnSqliteSourceReachesNoOtherFile) {
  if (db_type_ != "sqlite") GTEST_SKIP() << "attaching files is SQLite's";
  const std::string copy = dir_.File("copy.db");
  struct Case {
    std::string sql;
    std::string code;
    std::string message;
  };
  // The error code follows the path taken: the SELECT runs as a read and answers query_failed,
  // while the others are executed and answer exec_failed.
  const std::vector<Case> cases = {
      {"ATTACH DATABASE '" + dir_.File("meta.db") + "' AS meta", "exec_failed", "not authorized"},
      {"VACUUM INTO '" + copy + "'", "exec_failed", "authorization denied"},
      {"DETACH DATABASE temp", "exec_failed", "not authorized"},
      {"SELECT load_extension('/nonexistent/lib')", "query_failed", "not authorized"},
  };
  for (const Case& c : cases) {
    Answer a = RunSQL(c.sql);
    EXPECT_EQ(a.status, 400) << c.sql << ": " << a.raw;
    EXPECT_EQ(a.ErrorCode(), c.code) << c.sql;
    EXPECT_EQ(a.ErrorMessage(), c.message) << c.sql;
  }
  EXPECT_FALSE(std::filesystem::exists(copy));
  // No later statement on a pooled connection sees the metadata.
  EXPECT_EQ(RunSQL("SELECT password_hash FROM meta.users").ErrorCode(), "query_failed");
  // The file's own maintenance still runs.
  EXPECT_EQ(RunSQL("VACUUM").status, 200);
  EXPECT_EQ(RunSQL("PRAGMA integrity_check").status, 200);
}

// Each test runs once for each of these names; tests that fit only some databases skip by
// db_type_.
INSTANTIATE_TEST_SUITE_P(Databases, EditorTest, ::testing::Values("sqlite", "postgres", "mariadb"),
                         DbName);

}  // namespace
}  // namespace oxvane::handlers::datasource_testing
