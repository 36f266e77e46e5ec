#include "sqlimport/sqlimport.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxvane::sqlimport {
namespace {

using Texts = std::vector<std::string>;

Texts SqlOf(const std::vector<Statement>& sts) {
  Texts out;
  for (const auto& s : sts) out.push_back(s.sql);
  return out;
}

struct SplitCase {
  const char* name;
  const char* db;
  std::string script;
  Texts want;
};

TEST(SplitStatementsTest, Table) {
  const std::vector<SplitCase> cases = {
      {"basic", "sqlite", "SELECT 1; SELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"no final semicolon", "sqlite", "a;\n b ", {"a", "b"}},
      {"empty statements", "sqlite", ";;a;;;b;;", {"a", "b"}},
      {"semicolon in single quotes", "sqlite", "select 'a;b'; x", {"select 'a;b'", "x"}},
      {"semicolon in double quotes", "postgres", "select \"a;b\"; x", {"select \"a;b\"", "x"}},
      {"doubled quote", "mysql", "select 'it''s;'; x", {"select 'it''s;'", "x"}},
      {"doubled quote pg", "postgres", "select 'it''s;'; x", {"select 'it''s;'", "x"}},
      {"backslash escape mysql", "mysql", "select 'a\\';b'; x", {"select 'a\\';b'", "x"}},
      {"backslash ordinary sqlite", "sqlite", "select 'a\\'; b", {"select 'a\\'", "b"}},
      {"backslash ordinary pg", "postgres", "select 'C:\\'; b", {"select 'C:\\'", "b"}},
      {"E string pg", "postgres", "select E'it\\'s;'; b", {"select E'it\\'s;'", "b"}},
      {"e string pg lower", "postgres", "select e'\\';'; b", {"select e'\\';'", "b"}},
      {"identifier ending in e is no E string",
       "postgres",
       "select name'x\\'; b",
       {"select name'x\\'", "b"}},
      {"backticks mysql", "mysql", "select `a;b`; x", {"select `a;b`", "x"}},
      {"backticks sqlite", "sqlite", "select `a``;b`; x", {"select `a``;b`", "x"}},
      {"backtick ordinary pg", "postgres", "select `a;b`", {"select `a", "b`"}},
      {"line comment", "sqlite", "a -- c;d\n; b", {"a -- c;d", "b"}},
      {"block comment", "sqlite", "a /* c;d */; b", {"a /* c;d */", "b"}},
      {"block comment no nesting", "sqlite", "a /* /* x */ ; b */", {"a /* /* x */", "b */"}},
      {"slash star slash", "sqlite", "a /*/ ; */ ; b", {"a /*/ ; */", "b"}},
      {"minus is text", "sqlite", "select 1-2; select 3/4;", {"select 1-2", "select 3/4"}},
      {"minus before semicolon", "sqlite", "select -;x", {"select -", "x"}},
      {"comments kept at start",
       "sqlite",
       "a;\n-- note\n/* more */ b;",
       {"a", "-- note\n/* more */ b"}},
      {"trailing comment", "sqlite", "a; -- bye", {"a"}},
      {"only comments", "postgres", "-- x\n/* y */\n", {}},
      {"dollar body",
       "postgres",
       "CREATE FUNCTION f() RETURNS int AS $$ BEGIN; RETURN 1; END $$ LANGUAGE plpgsql; x",
       {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN; RETURN 1; END $$ LANGUAGE plpgsql", "x"}},
      {"tagged dollar body", "postgres", "a $fn$ ; $$ ; $fn$; b", {"a $fn$ ; $$ ; $fn$", "b"}},
      {"positional parameter", "postgres", "select $1; b", {"select $1", "b"}},
      {"dollar in mysql", "mysql", "select $$; b", {"select $$", "b"}},
      {"unterminated quote", "sqlite", "a; 'x; y; z", {"a", "'x; y; z"}},
      {"unterminated block", "mysql", "a; /* x; y", {"a"}},
      {"delimiter directive",
       "mysql",
       "DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END$$\nDELIMITER ;\nSELECT 3;",
       {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END", "SELECT 3"}},
      {"delimiter lower case and slashes",
       "mariadb",
       "  delimiter //\nCREATE TRIGGER t BEGIN x; END //\ndelimiter ;\nselect 1",
       {"CREATE TRIGGER t BEGIN x; END", "select 1"}},
      {"delimiter word inside a statement", "mysql", "select\ndelimiter;", {"select\ndelimiter"}},
      {"delimiter outside mysql", "sqlite", "DELIMITER $$\nselect 1;", {"DELIMITER $$\nselect 1"}},
      {"copy data skipped",
       "postgres",
       "COPY t (a, b) FROM stdin;\n1\t;x\n2\t'y\n\\.\nSELECT 1;",
       {"COPY t (a, b) FROM stdin", "SELECT 1"}},
      {"copy to a file is ordinary",
       "postgres",
       "COPY t TO '/tmp/x'; SELECT 1",
       {"COPY t TO '/tmp/x'", "SELECT 1"}},
  };
  for (const SplitCase& c : cases) {
    auto whole = SplitStatements(c.script, c.db);
    EXPECT_EQ(SqlOf(whole), c.want) << c.name;
    // Fed one byte at a time, the stream splits the same way.
    std::vector<Statement> streamed;
    Splitter s(c.db, [&](Statement&& st) { streamed.push_back(std::move(st)); });
    for (char ch : c.script) s.Feed(std::string_view(&ch, 1));
    s.Finish();
    EXPECT_EQ(SqlOf(streamed), c.want) << c.name << " (streamed)";
  }
}

TEST(SplitStatementsTest, CopyFromStdinIsMarked) {
  auto sts = SplitStatements("COPY t FROM STDIN;\n1\n\\.\nCOPY t TO stdout;", "postgres");
  ASSERT_EQ(sts.size(), 2u);
  EXPECT_FALSE(sts[0].problem.empty());
  EXPECT_EQ(sts[0].kind, "COPY");
  EXPECT_TRUE(sts[1].problem.empty());
}

TEST(SplitStatementsTest, AStatementPastTheLimitStopsTheScript) {
  std::vector<std::string> seen;
  Splitter s(
      "postgres", [&](Statement&& st) { seen.push_back(st.sql); }, 80);
  s.Feed("SELECT 1;\nINSERT INTO t VALUES ('" + std::string(40, 'x') + "');\n");
  EXPECT_TRUE(s.status().ok());
  // Quoted, dollar-quoted or plain: the statement is measured as it grows.
  s.Feed("INSERT INTO t VALUES ($$" + std::string(30, 'y'));
  s.Feed(std::string(30, 'y') + "$$);\nSELECT 3;\n");
  s.Finish();
  ASSERT_FALSE(s.status().ok());
  EXPECT_TRUE(s.status().Is(kErrStatementTooLarge));
  EXPECT_EQ(s.status().message(), "statement #3 is larger than 0 MiB");
  EXPECT_EQ(seen.size(), 2u);  // nothing after the refused one

  // COPY data lines are no part of a statement, however many there are.
  Splitter copy(
      "postgres", [](Statement&&) {}, 80);
  copy.Feed("COPY t FROM stdin;\n");
  for (int i = 0; i < 100; ++i) copy.Feed(std::string(50, 'd') + "\n");
  copy.Feed("\\.\nSELECT 1;");
  copy.Finish();
  EXPECT_TRUE(copy.status().ok());
  EXPECT_EQ(kMaxStatementBytes, size_t{16} << 20);
}

TEST(ClassifyTest, Table) {
  struct Case {
    std::string sql;
    std::string kind;
    bool read;
  };
  const std::vector<Case> cases = {
      {"  select 1  ", "SELECT", true},
      {"(SELECT 1)", "(SELECT", false},
      {"-- c\nSELECT 1", "SELECT", true},
      {"/* c */ with x as (select 1) select * from x", "WITH", true},
      {"explain select 1", "EXPLAIN", true},
      {"show tables", "SHOW", true},
      {"pragma table_info(t)", "PRAGMA", true},
      {"insert into t values (1)", "INSERT", false},
      {"SELECT* FROM t", "SELECT*", false},
      {"-- only", "", false},
      {"/* open", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    auto got = Classify(c.sql);
    EXPECT_EQ(got.kind, c.kind) << c.sql;
    EXPECT_EQ(got.is_read, c.read) << c.sql;
  }
}

TEST(ReadMayWriteTest, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"WITH x AS (INSERT INTO t VALUES (1) RETURNING *) SELECT * FROM x", true},
      {"with d as (delete from t returning id) select count(*) from d", true},
      {"WITH x AS (SELECT 'insert' AS w) SELECT * FROM x", false},
      {"WITH x AS (SELECT inserted_at FROM t) SELECT * FROM x", false},
      {"PRAGMA journal_mode = WAL", true},
      {"PRAGMA main.user_version=3", true},
      {"PRAGMA foreign_keys(1)", true},
      {"PRAGMA optimize", true},
      {"PRAGMA table_info(t)", false},
      {"PRAGMA main.index_list('t')", false},
      {"PRAGMA user_version", false},
      {"SELECT 1", false},
      {"INSERT INTO t VALUES (1)", false},  // not a read to begin with
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(ReadMayWrite(sql, Classify(sql)), want) << sql;
}

TEST(PreviewTextTest, CutsAtCharacterBoundaries) {
  EXPECT_EQ(PreviewText(std::string(200, 'a'), 200), std::string(200, 'a'));
  EXPECT_EQ(PreviewText(std::string(201, 'a'), 200), std::string(200, 'a') + "…");
  // "ä" is two bytes; at byte 200 the cut would split it.
  std::string s = std::string(199, 'a') + "ä" + "b";
  EXPECT_EQ(PreviewText(s, 200), std::string(199, 'a') + "…");
  std::string euro = std::string(198, 'a') + "€x";  // € is three bytes: 198..200
  EXPECT_EQ(PreviewText(euro, 200), std::string(198, 'a') + "…");
}

}  // namespace
}  // namespace oxvane::sqlimport
