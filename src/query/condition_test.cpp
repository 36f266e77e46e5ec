/*
 * Checks the exact SQL text and arguments that filter leaves and trees turn into, along with the
 * dialect records, quoting and placeholder numbering they rest on. No database is opened:
 * conditions are compared as strings, so a change in spacing or parentheses fails a test even
 * where the SQL means the same. The tables of leaf cases name their operators as text and read
 * them through ParseFilterOp, so that parser is exercised too.
 */
#include "query/condition.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace oxvane::query {
namespace {

// The result is dereferenced without a check, so this is for known names; refusals are tested on
// DialectFor directly.
Dialect D(std::string_view type) { return *DialectFor(type); }

// What bulk writes decide by: records per INSERT, whether a failure needs a
// savepoint to go on, whether DDL commits at once. The empty record takes the
// SQLite forms, as its kind does.
TEST(DialectTest, BulkWriteFacts) {
  struct Case {
    std::string_view type;
    size_t batch_rows;
    bool failure_spoils_tx, ddl_commits;
  } cases[] = {
      {"postgres", 64, true, false},
      {"mysql", 64, false, true},
      {"mariadb", 64, false, true},
      {"sqlite", 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Dialect d = D(c.type);
    EXPECT_EQ(d.insert_batch_rows, c.batch_rows);
    EXPECT_EQ(d.failed_statement_spoils_tx, c.failure_spoils_tx);
    EXPECT_EQ(d.ddl_commits, c.ddl_commits);
  }
  const Dialect empty;
  EXPECT_EQ(empty.insert_batch_rows, 1u);
  EXPECT_FALSE(empty.failed_statement_spoils_tx || empty.ddl_commits);
}

// The type asked for and the name answered differ for "mariadb", which takes the whole MySQL
// record. The quoted sample holds both quote characters, to show that each dialect doubles its own
// and leaves the other alone.
TEST(DialectTest, DialectForMatchesExactly) {
  struct Case {
    std::string_view type, name;
    DialectKind kind;
    Placeholder placeholder;
    bool returning;
    std::string quoted;  // of a"b`c
  } cases[] = {
      {"postgres", "postgres", DialectKind::kPostgres, Placeholder::kPositional, true,
       R"("a""b`c")"},
      {"mysql", "mysql", DialectKind::kMySQL, Placeholder::kQuestion, false, "`a\"b``c`"},
      {"mariadb", "mysql", DialectKind::kMySQL, Placeholder::kQuestion, false, "`a\"b``c`"},
      {"sqlite", "sqlite", DialectKind::kSQLite, Placeholder::kQuestion, true, R"("a""b`c")"},
  };
  for (const auto& c : cases) {
    auto d = DialectFor(c.type);
    ASSERT_TRUE(d.ok()) << c.type;
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->kind, c.kind);
    EXPECT_EQ(ToString(d->kind), d->name);
    EXPECT_EQ(d->placeholder, c.placeholder);
    EXPECT_EQ(d->supports_returning, c.returning);
    EXPECT_EQ(d->QuoteIdent("a\"b`c"), c.quoted);
  }
  // Other letter case, a shorter or longer spelling and the empty text are all refused; there is
  // no fallback dialect.
  for (std::string_view bad : {"MySQL", "Postgres", "", "sqlite3", "pg"}) {
    auto d = DialectFor(bad);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.status().message(), "unknown db_type \"" + std::string(bad) + "\"");
  }
  EXPECT_EQ(DialectFor("my\"sql").status().message(), R"(unknown db_type "my\"sql")");
  EXPECT_EQ(DoubleQuoteIdent(""), "\"\"");
  EXPECT_EQ(BacktickQuoteIdent(""), "``");
  EXPECT_EQ(QuoteQualified(D("sqlite"), "main", "t"), R"("main"."t")");
}

// Dialect names are a narrower set than database types: "mariadb" is refused here although
// DialectFor accepts it, because its dialect is named "mysql".
TEST(DialectTest, DialectNamesParseAndNameBack) {
  struct Case {
    std::string_view text;
    std::optional<DialectKind> want;
  };
  for (const Case& c : std::vector<Case>{{"postgres", DialectKind::kPostgres},
                                         {"mysql", DialectKind::kMySQL},
                                         {"sqlite", DialectKind::kSQLite},
                                         {"mariadb", std::nullopt},
                                         {"MySQL", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(ParseDialectKind(c.text), c.want) << c.text;
    if (c.want) {
      EXPECT_EQ(ToString(*c.want), c.text);
    }
  }
}

TEST(DialectTest, RebindNumbersPlaceholdersOutsideQuotes) {
  Dialect pg = D("postgres");
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"a = ? AND b = ?", "a = $1 AND b = $2"},
      {"x ?? y ?", "x ? y $1"},
      {R"(SELECT "a?b" FROM t WHERE "a?b" = ?)", R"(SELECT "a?b" FROM t WHERE "a?b" = $1)"},
      {R"("x""?" = ? AND 'it''s ?' = ?)", R"("x""?" = $1 AND 'it''s ?' = $2)"},
      {"?,?,?,?,?,?,?,?,?,?,?", "$1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rebind(pg, c.in), c.want) << c.in;
  // The "?" dialects keep the text exactly.
  EXPECT_EQ(Rebind(D("mysql"), "a = ? ?? \"?\""), "a = ? ?? \"?\"");
  EXPECT_EQ(Rebind(D("sqlite"), "a = ?"), "a = ?");
}

// The operator is kept as text and parsed in the test; empty `args` mean that nothing is bound, as
// for IS NULL or an empty list.
struct LeafCase {
  std::string op;
  FilterValue value;
  std::string want;
  sql::Args args;
};

// The table runs on SQLite. A null shows how operators differ: "eq" binds it, while "in" turns it
// into IS NULL. The "like" rows show each escaped character gaining a "!", so "50%_" is bound as
// "%50!%!_%", while the number 5 gets no "%" at all.
TEST(ConditionTest, LeavesOfEveryOperator) {
  using boost::json::array;
  LeafCase cases[] = {
      {"eq", 1.0, R"("a" = ?)", {1.0}},
      {"eq", nullptr, R"("a" = ?)", {sql::Null{}}},
      {"neq", "x", R"("a" != ?)", {std::string("x")}},
      {"gt", 1.0, R"("a" > ?)", {1.0}},
      {"gte", 1.0, R"("a" >= ?)", {1.0}},
      {"lt", 1.0, R"("a" < ?)", {1.0}},
      {"lte", 1.0, R"("a" <= ?)", {1.0}},
      {"like",
       "x",
       R"(unicode_lower(CAST("a" AS TEXT)) LIKE unicode_lower(?) ESCAPE '!')",
       {std::string("%x%")}},
      {"like",
       "50%_",
       R"(unicode_lower(CAST("a" AS TEXT)) LIKE unicode_lower(?) ESCAPE '!')",
       {std::string("%50!%!_%")}},
      {"like",
       "a!b\\c",
       R"(unicode_lower(CAST("a" AS TEXT)) LIKE unicode_lower(?) ESCAPE '!')",
       {std::string("%a!!b\\c%")}},
      {"like", 5.0, R"(unicode_lower(CAST("a" AS TEXT)) LIKE unicode_lower(?) ESCAPE '!')", {5.0}},
      {"is_null", "ignored", R"("a" IS NULL)", {}},
      {"is_not_null", nullptr, R"("a" IS NOT NULL)", {}},
      {"in", array{1.0, 2.0, 3.0}, R"("a" IN (?,?,?))", {1.0, 2.0, 3.0}},
      {"not_in", array{"x"}, R"("a" NOT IN (?))", {std::string("x")}},
      {"in", array{}, "(1=0)", {}},
      {"not_in", array{}, "(1=1)", {}},
      {"in", 7.0, R"("a" = ?)", {7.0}},
      {"not_in", 7.0, R"("a" <> ?)", {7.0}},
      {"in", nullptr, R"("a" IS NULL)", {}},
      {"not_in", nullptr, R"("a" IS NOT NULL)", {}},
      {"in", boost::json::object{{"k", 1.0}}, R"("a" = ?)", {std::string(R"({"k":1})")}},
  };
  Dialect sqlite = D("sqlite");
  for (const auto& c : cases) {
    std::optional<FilterOp> op = ParseFilterOp(c.op);
    ASSERT_TRUE(op.has_value()) << c.op;
    Condition r = BuildLeaf(sqlite, "a", *op, c.value);
    EXPECT_EQ(r.sql, c.want) << c.op;
    EXPECT_EQ(r.args, c.args) << c.op << " " << c.want;
  }
  // The MySQL form differs in its backticks, in CHAR as the target of the cast, and in the binary
  // collation on the lower-cased column.
  Condition my = BuildLeaf(D("mariadb"), "a`b", FilterOp::kLike, "x");
  EXPECT_EQ(my.sql, "LOWER(CAST(`a``b` AS CHAR)) COLLATE utf8mb4_bin LIKE LOWER(?) ESCAPE '!'");
}

// A leaf on a column of bytes compares the bytes of its "\\x" operands
// (PostgreSQL reads the text as bytea itself; SQLite needs a BLOB, never equal
// to text) and matches "like" against the printed hex form.
TEST(ConditionTest, BinaryLeavesCompareBytes) {
  using boost::json::array;
  // The length is given because the first byte is zero: built from the literal alone, the string
  // would end there and be empty.
  const std::string bytes("\x00\xff", 2);
  // For "eq", PostgreSQL expects the hex text back unchanged, the others the two decoded bytes.
  // The operand "\x" stands for no bytes and still gets the cast on SQLite, and "like" leaves its
  // operand undecoded.
  struct Case {
    std::string dialect, op;
    FilterValue value;
    std::string want;
    sql::Args args;
  } cases[] = {
      {"postgres", "eq", "\\x00ff", R"("b" = ?)", {std::string("\\x00ff")}},
      {"mariadb", "eq", "\\x00ff", "`b` = ?", {bytes}},
      {"sqlite", "eq", "\\x00ff", R"("b" = CAST(? AS BLOB))", {bytes}},
      {"sqlite", "gt", "\\x00ff", R"("b" > CAST(? AS BLOB))", {bytes}},
      {"sqlite",
       "in",
       array{"\\x00ff", "\\x"},
       R"("b" IN (CAST(? AS BLOB),CAST(? AS BLOB)))",
       {bytes, std::string()}},
      {"sqlite", "not_in", "\\x00ff", R"("b" <> CAST(? AS BLOB))", {bytes}},
      {"sqlite", "in", array{}, "(1=0)", {}},
      {"sqlite", "is_null", nullptr, R"("b" IS NULL)", {}},
      {"postgres",
       "like",
       "FF",
       R"(LOWER((E'\\x' || encode("b", 'hex'))) LIKE LOWER(?) ESCAPE '!')",
       {std::string("%FF%")}},
      {"mariadb",
       "like",
       "ff",
       "LOWER(CONCAT(CHAR(92 USING utf8mb4), 'x', LOWER(HEX(`b`)))) COLLATE utf8mb4_bin LIKE "
       "LOWER(?) ESCAPE '!'",
       {std::string("%ff%")}},
      {"sqlite",
       "like",
       "\\x0",
       R"(unicode_lower((CASE typeof("b") WHEN 'blob' THEN '\x' || lower(hex("b")) ELSE )"
       R"(CAST("b" AS TEXT) END)) LIKE unicode_lower(?) ESCAPE '!')",
       {std::string("%\\x0%")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialect + " " + c.op);
    std::optional<FilterOp> op = ParseFilterOp(c.op);
    ASSERT_TRUE(op.has_value()) << c.op;
    Condition r = BuildLeaf(D(c.dialect), "b", *op, c.value, /*binary=*/true);
    EXPECT_EQ(r.sql, c.want);
    EXPECT_EQ(r.args, c.args);
  }
}

// An operator outside the eleven never reaches a condition: the tree that
// names it is refused where it is read.
TEST(ConditionTest, UnsupportedOperatorsFailWhereTheTreeIsRead) {
  for (std::string_view op : {"contains", "", "EQ"}) {
    // The rest of the leaf is well formed, so the refusal can come only from the operator.
    auto r = FilterNode::UnmarshalJSON(R"({"col":"a","op":")" + std::string(op) + R"(","val":1})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "unsupported filter operator: \"" + std::string(op) + "\"");
  }
}

TEST(ConditionTest, TreesJoinChildrenDepthFirst) {
  Dialect sqlite = D("sqlite");
  auto tree = FilterNode::UnmarshalJSON(
      R"({"or": [{"col": "a", "op": "gt", "val": 1},
                 {"and": [{"col": "b", "op": "is_null"}, {"col": "c", "op": "neq", "val": "x"}]}]})");
  ASSERT_TRUE(tree.ok());
  auto c = BuildFilterNode(sqlite, *tree);
  ASSERT_TRUE(c.ok() && c->has_value());
  EXPECT_EQ((*c)->sql, R"(("a" > ? OR ("b" IS NULL AND "c" != ?)))");
  // The JSON 1 is read as a signed integer, and a variant holding int64_t never equals one holding
  // double, so the expected type has to be spelled out.
  EXPECT_EQ((*c)->args, (sql::Args{int64_t{1}, std::string("x")}));

  // One child: no parentheses. Children yielding nothing are skipped.
  auto single = BuildFilterNode(
      sqlite, And({Leaf("a", FilterOp::kEq, 1.0), Leaf("", FilterOp::kLike), And()}));
  // Of the three children only the first yields a condition: the second has no column, and the
  // third is an empty group.
  ASSERT_TRUE(single.ok() && single->has_value());
  EXPECT_EQ((*single)->sql, R"("a" = ?)");

  // Nothing at all: no condition.
  for (const FilterNode& empty :
       {FilterNode{}, And(), And({And(), Leaf("", FilterOp::kEq, 1.0)})}) {
    // A default node, an empty group and a group of children that yield nothing all succeed
    // without a condition, which callers must tell apart from an error.
    auto none = BuildFilterNode(sqlite, empty);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }

  // A lower-case "or" (only possible in code) joins with AND.
  FilterNode lower = And({Leaf("a", FilterOp::kEq, 1.0), Leaf("b", FilterOp::kEq, 2.0)});
  // Set by hand on the finished node; only the exact text "OR" selects the other joiner, as the
  // same tree shows once the field is changed below.
  lower.conjunction = "or";
  EXPECT_EQ((*BuildFilterNode(sqlite, lower))->sql, R"(("a" = ? AND "b" = ?))");
  lower.conjunction = "OR";
  EXPECT_EQ((*BuildFilterNode(sqlite, lower))->sql, R"(("a" = ? OR "b" = ?))");
}

}  // namespace
}  // namespace oxvane::query
