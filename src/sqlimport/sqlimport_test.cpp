/*
 * Checks splitting, classifying and previewing, mostly through tables of input and expected
 * result. Each script is split twice, once whole through SplitStatements and once through a
 * Splitter fed single bytes, and both must give the same texts; this catches state lost between
 * chunks. The size limit is tested with a Splitter limited to 80 bytes, so short strings are
 * enough to pass it. The remaining tests call the free functions directly.
 */
#include "sqlimport/sqlimport.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxvane::sqlimport {
namespace {

using sql::DbType;
using Texts = std::vector<std::string>;

// Keeps only the texts, so the tables can compare plain string lists; kind, read flag and problem
// are checked in other tests.
Texts SqlOf(const std::vector<Statement>& sts) {
  Texts out;
  for (const auto& s : sts) out.push_back(s.sql);
  return out;
}

// A script and the statements it must give, trimmed and without terminators. An empty list means
// that nothing is emitted.
struct SplitCase {
  const char* name;
  sql::DbType db;
  std::string script;
  Texts want;
};

TEST(SplitStatementsTest, Table) {
  // Several scripts appear under two databases with different results on purpose: a backslash
  // before a quote keeps it open on MySQL but not on SQLite or PostgreSQL. In these C++ literals
  // "\\" is one backslash.
  const std::vector<SplitCase> cases = {
      {"basic", DbType::kSQLite, "SELECT 1; SELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"no final semicolon", DbType::kSQLite, "a;\n b ", {"a", "b"}},
      {"empty statements", DbType::kSQLite, ";;a;;;b;;", {"a", "b"}},
      {"semicolon in single quotes", DbType::kSQLite, "select 'a;b'; x", {"select 'a;b'", "x"}},
      {"semicolon in double quotes",
       DbType::kPostgres,
       "select \"a;b\"; x",
       {"select \"a;b\"", "x"}},
      {"doubled quote", DbType::kMySQL, "select 'it''s;'; x", {"select 'it''s;'", "x"}},
      {"doubled quote pg", DbType::kPostgres, "select 'it''s;'; x", {"select 'it''s;'", "x"}},
      {"backslash escape mysql", DbType::kMySQL, "select 'a\\';b'; x", {"select 'a\\';b'", "x"}},
      {"backslash ordinary sqlite", DbType::kSQLite, "select 'a\\'; b", {"select 'a\\'", "b"}},
      {"backslash ordinary pg", DbType::kPostgres, "select 'C:\\'; b", {"select 'C:\\'", "b"}},
      {"E string pg", DbType::kPostgres, "select E'it\\'s;'; b", {"select E'it\\'s;'", "b"}},
      {"e string pg lower", DbType::kPostgres, "select e'\\';'; b", {"select e'\\';'", "b"}},
      {"identifier ending in e is no E string",
       DbType::kPostgres,
       "select name'x\\'; b",
       {"select name'x\\'", "b"}},
      {"backticks mysql", DbType::kMySQL, "select `a;b`; x", {"select `a;b`", "x"}},
      {"backticks sqlite", DbType::kSQLite, "select `a``;b`; x", {"select `a``;b`", "x"}},
      {"backtick ordinary pg", DbType::kPostgres, "select `a;b`", {"select `a", "b`"}},
      {"line comment", DbType::kSQLite, "a -- c;d\n; b", {"a -- c;d", "b"}},
      {"block comment", DbType::kSQLite, "a /* c;d */; b", {"a /* c;d */", "b"}},
      {"block comment no nesting",
       DbType::kSQLite,
       "a /* /* x */ ; b */",
       {"a /* /* x */", "b */"}},
      {"slash star slash", DbType::kSQLite, "a /*/ ; */ ; b", {"a /*/ ; */", "b"}},
      {"minus is text", DbType::kSQLite, "select 1-2; select 3/4;", {"select 1-2", "select 3/4"}},
      {"minus before semicolon", DbType::kSQLite, "select -;x", {"select -", "x"}},
      {"comments kept at start",
       DbType::kSQLite,
       "a;\n-- note\n/* more */ b;",
       {"a", "-- note\n/* more */ b"}},
      {"trailing comment", DbType::kSQLite, "a; -- bye", {"a"}},
      {"only comments", DbType::kPostgres, "-- x\n/* y */\n", {}},
      {"dollar body",
       DbType::kPostgres,
       "CREATE FUNCTION f() RETURNS int AS $$ BEGIN; RETURN 1; END $$ LANGUAGE plpgsql; x",
       {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN; RETURN 1; END $$ LANGUAGE plpgsql", "x"}},
      {"tagged dollar body",
       DbType::kPostgres,
       "a $fn$ ; $$ ; $fn$; b",
       {"a $fn$ ; $$ ; $fn$", "b"}},
      {"positional parameter", DbType::kPostgres, "select $1; b", {"select $1", "b"}},
      {"dollar in mysql", DbType::kMySQL, "select $$; b", {"select $$", "b"}},
      {"unterminated quote", DbType::kSQLite, "a; 'x; y; z", {"a", "'x; y; z"}},
      {"unterminated block", DbType::kMySQL, "a; /* x; y", {"a"}},
      {"delimiter directive",
       DbType::kMySQL,
       "DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END$$\nDELIMITER ;\nSELECT 3;",
       {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END", "SELECT 3"}},
      {"delimiter lower case and slashes",
       DbType::kMariaDB,
       "  delimiter //\nCREATE TRIGGER t BEGIN x; END //\ndelimiter ;\nselect 1",
       {"CREATE TRIGGER t BEGIN x; END", "select 1"}},
      {"delimiter word inside a statement",
       DbType::kMySQL,
       "select\ndelimiter;",
       {"select\ndelimiter"}},
      {"delimiter outside mysql",
       DbType::kSQLite,
       "DELIMITER $$\nselect 1;",
       {"DELIMITER $$\nselect 1"}},
      {"copy data skipped",
       DbType::kPostgres,
       "COPY t (a, b) FROM stdin;\n1\t;x\n2\t'y\n\\.\nSELECT 1;",
       {"COPY t (a, b) FROM stdin", "SELECT 1"}},
      {"copy to a file is ordinary",
       DbType::kPostgres,
       "COPY t TO '/tmp/x'; SELECT 1",
       {"COPY t TO '/tmp/x'", "SELECT 1"}},
  };
  for (const SplitCase& c : cases) {
    auto whole = SplitStatements(c.script, c.db);
    // The case name is printed because EXPECT lets the loop run on past a failure.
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
  // The second COPY follows the end marker, so finding it shows that scanning resumed. It writes
  // to stdout and therefore carries no problem text.
  auto sts = SplitStatements("COPY t FROM STDIN;\n1\n\\.\nCOPY t TO stdout;", DbType::kPostgres);
  // Fatal, because both elements are indexed below.
  ASSERT_EQ(sts.size(), 2u);
  EXPECT_FALSE(sts[0].problem.empty());
  EXPECT_EQ(sts[0].kind, "COPY");
  EXPECT_TRUE(sts[1].problem.empty());
}

TEST(SplitStatementsTest, AStatementPastTheLimitStopsTheScript) {
  std::vector<std::string> seen;
  Splitter s(
      DbType::kPostgres, [&](Statement&& st) { seen.push_back(st.sql); }, 80);
  // The INSERT is 65 bytes long, and the newline left over from the line before makes 66 in the
  // buffer, still below 80.
  s.Feed("SELECT 1;\nINSERT INTO t VALUES ('" + std::string(40, 'x') + "');\n");
  EXPECT_TRUE(s.status().ok());
  // Quoted, dollar-quoted or plain: the statement is measured as it grows.
  s.Feed("INSERT INTO t VALUES ($$" + std::string(30, 'y'));
  // The buffer holds 55 bytes from the first chunk, newline included; these 30 would make 85, so
  // the limit is passed inside the dollar body, before its closing tag is seen.
  s.Feed(std::string(30, 'y') + "$$);\nSELECT 3;\n");
  s.Finish();
  ASSERT_FALSE(s.status().ok());
  EXPECT_TRUE(s.status().Is(kErrStatementTooLarge));
  // Two statements were emitted, so the refused one is number 3. The limit is shown in whole MiB,
  // and 80 bytes shifted right by 20 bits give 0.
  EXPECT_EQ(s.status().message(), "statement #3 is larger than 0 MiB");
  EXPECT_EQ(seen.size(), 2u);  // nothing after the refused one

  // COPY data lines are no part of a statement, however many there are.
  Splitter copy(
      DbType::kPostgres, [](Statement&&) {}, 80);
  copy.Feed("COPY t FROM stdin;\n");
  // Sends 5100 bytes of data against the limit of 80. They pass because data lines are not added
  // to the statement buffer.
  for (int i = 0; i < 100; ++i) copy.Feed(std::string(50, 'd') + "\n");
  copy.Feed("\\.\nSELECT 1;");
  // The last SELECT has no terminator, so it is emitted only here.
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
  // Punctuation stays attached to the first word, so "(SELECT" and "SELECT*" are kinds of their
  // own and not reads. Input with no word outside comments gives an empty kind.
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
  // The classification comes from the same text, as ReadMayWrite expects. The plain INSERT gives
  // false because its kind is no read, not because it cannot write.
  for (const auto& [sql, want] : cases) EXPECT_EQ(ReadMayWrite(sql, Classify(sql)), want) << sql;
}

TEST(PreviewTextTest, CutsAtCharacterBoundaries) {
  // Exactly at the limit nothing is cut and no mark is added; one byte more brings both.
  EXPECT_EQ(PreviewText(std::string(200, 'a'), 200), std::string(200, 'a'));
  EXPECT_EQ(PreviewText(std::string(201, 'a'), 200), std::string(200, 'a') + "…");
  // "ä" is two bytes; at byte 200 the cut would split it.
  std::string s = std::string(199, 'a') + "ä" + "b";
  // Byte 200 is the second half of the "ä", so the cut steps back once and 199 bytes remain.
  EXPECT_EQ(PreviewText(s, 200), std::string(199, 'a') + "…");
  std::string euro = std::string(198, 'a') + "€x";  // € is three bytes: 198..200
  // Byte 200 is the last of the three, so the cut steps back twice, from 200 to 198, and the whole
  // sign is dropped.
  EXPECT_EQ(PreviewText(euro, 200), std::string(198, 'a') + "…");
}

}  // namespace
}  // namespace oxvane::sqlimport
