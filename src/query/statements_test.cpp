// Exact SQL text and arguments of the record read, write and relation builders.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>

#include "query/read_statements.h"
#include "query/relation_statements.h"
#include "query/write_statements.h"

namespace oxvane::query {
namespace {

// The type must be one that DialectFor knows, because its result is dereferenced without a check.
Dialect DialectNamed(std::string_view type) { return *DialectFor(type); }
// These live as long as the program, so the case tables below can hold plain pointers to them.
const Dialect kPg = DialectNamed("postgres");
const Dialect kMy = DialectNamed("mysql");
const Dialect kLite = DialectNamed("sqlite");

// Makes a value that holds text, the same kind the builders bind for strings, so the argument
// lists compare equal.
sql::Value Str(std::string_view s) { return std::string(s); }

// Builders that return a plain Statement can be passed too, as it converts to a Result. A failed
// ASSERT leaves only this helper, not the calling test, but it does keep r->sql from being read on
// an error.
void ExpectStatement(const Result<Statement>& r, std::string_view sql, const sql::Args& args) {
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->sql, sql);
  EXPECT_EQ(r->args, args) << sql;
}

// Compares the whole message, not a part of it. If the builder succeeds against expectation, the
// SQL it made is printed.
void ExpectError(const Result<Statement>& r, std::string_view message) {
  ASSERT_FALSE(r.ok()) << r->sql;
  EXPECT_EQ(r.status().message(), message);
}

TEST(SelectRecordsTest, Shapes) {
  FilterNode a_eq = Leaf("a", FilterOp::kEq, "v");
  // On PostgreSQL the limit and the offset both stand in the text as numbers, so "v" stays the
  // only argument.
  ExpectStatement(
      BuildSelectRecords(kPg, "s", "t", {"a", "b"}, a_eq, {{"b", true}}, 50, 100),
      R"(SELECT "a", "b" FROM "s"."t" WHERE "a" = $1 ORDER BY "b" DESC LIMIT 50 OFFSET 100)",
      {Str("v")});
  // An offset of 0 leaves out the OFFSET clause, and an empty sort list leaves out ORDER BY.
  ExpectStatement(BuildSelectRecords(kMy, "d", "t", {"id", "name"}, a_eq, {}, 10, 0),
                  "SELECT `id`, `name` FROM `d`.`t` WHERE `a` = ? LIMIT 10", {Str("v")});
  // SQLite binds a later page's offset, after the filter's arguments, so that
  // every such page of one listing is one statement text.
  ExpectStatement(BuildSelectRecords(kLite, "main", "t", {"id"}, FilterNode{},
                                     {{"b", true}, {"a", false}}, 0, -1),
                  R"(SELECT "id" FROM "main"."t" ORDER BY "b" DESC, "a" ASC LIMIT 0)", {});
  // An And() without children adds no WHERE, just like a default FilterNode. Offset 1 is the
  // smallest that brings in the OFFSET clause.
  ExpectStatement(BuildSelectRecords(kLite, "main", "t", {"id"}, And(), {}, 5, 1),
                  R"(SELECT "id" FROM "main"."t" LIMIT 5 OFFSET ?)", {int64_t{1}});
  // The arguments must follow the order of the marks in the text: the filter's "v" first, then 300
  // for the offset.
  ExpectStatement(BuildSelectRecords(kLite, "main", "t", {"id"}, a_eq, {}, 7, 300),
                  R"(SELECT "id" FROM "main"."t" WHERE "a" = ? LIMIT 7 OFFSET ?)",
                  {Str("v"), int64_t{300}});
  // An IN over no values becomes a test that is always false, since PostgreSQL does not accept an
  // empty IN () list. It needs no argument.
  ExpectStatement(BuildSelectRecords(kPg, "s", "t", {"id"},
                                     Leaf("a", FilterOp::kIn, boost::json::array{}), {}, 5, 0),
                  R"(SELECT "id" FROM "s"."t" WHERE (1=0) LIMIT 5)", {});
}

// The column name itself contains a question mark and appears three times in the text. If the ones
// inside quotes were counted as placeholders, the two before the IN list would push "x" from $1 to
// $3.
TEST(SelectRecordsTest, NumbersPlaceholdersAcrossClausesAndSkipsQuotedNames) {
  auto tree = FilterNode::UnmarshalJSON(
      R"({"and":[{"col":"a?b","op":"in","val":["x","y"]},{"col":"c","op":"like","val":"z"}]})");
  ASSERT_TRUE(tree.ok());
  // Numbering runs on through the whole condition: the IN list takes $1 and $2, LIKE takes $3. The
  // LIKE text "z" is bound as "%z%", so it matches anywhere in the column.
  ExpectStatement(
      BuildSelectRecords(kPg, "s", "t", {"a?b"}, *tree, {{"a?b", false}}, 1, 0),
      R"(SELECT "a?b" FROM "s"."t" WHERE ("a?b" IN ($1,$2) AND LOWER(CAST("c" AS TEXT)) LIKE LOWER($3) ESCAPE '!') ORDER BY "a?b" ASC LIMIT 1)",
      {Str("x"), Str("y"), Str("%z%")});
}

TEST(SelectRecordsTest, Errors) {
  // The filter is empty and cannot fail, so the error comes from the empty column list.
  ExpectError(BuildSelectRecords(kPg, "s", "t", {}, FilterNode{}, {}, 1, 0),
              "select statements must have at least one result column");
}

TEST(AggregateReadsTest, CountGroupsSummariesDistinct) {
  FilterNode a_eq = Leaf("a", FilterOp::kEq, 1.0);
  ExpectStatement(BuildCountRecords(kPg, "s", "t", a_eq),
                  R"(SELECT COUNT(*) FROM "s"."t" WHERE "a" = $1)", {1.0});
  // Without a filter the WHERE clause is missing altogether and nothing is bound.
  ExpectStatement(BuildCountRecords(kMy, "s", "t", FilterNode{}), "SELECT COUNT(*) FROM `s`.`t`",
                  {});

  ExpectStatement(
      BuildGroupCounts(kPg, "s", "t", {"status"}, a_eq),
      R"(SELECT "status", COUNT(*) AS group_count FROM "s"."t" WHERE "a" = $1 GROUP BY "status")",
      {1.0});
  // Grouping columns appear in the same order in the select list and in GROUP BY, with the count
  // after them.
  ExpectStatement(BuildGroupCounts(kLite, "main", "t", {"x", "y"}, FilterNode{}),
                  R"(SELECT "x", "y", COUNT(*) AS group_count FROM "main"."t" GROUP BY "x", "y")",
                  {});
  // With no grouping column there is no GROUP BY either, so the statement returns a single row
  // with the count of the whole table.
  ExpectStatement(BuildGroupCounts(kPg, "s", "t", {}, FilterNode{}),
                  R"(SELECT COUNT(*) AS group_count FROM "s"."t")", {});

  // The aliases number the summaries by position, from agg_0, so a result can be matched to its
  // request even when two use the same column.
  ExpectStatement(
      BuildSummaryAggregates(kPg, "s", "t", a_eq,
                             {{"price", AggregateFn::kSum}, {"id", AggregateFn::kCount}}),
      R"(SELECT SUM("price") AS agg_0, COUNT("id") AS agg_1 FROM "s"."t" WHERE "a" = $1)", {1.0});
  ExpectStatement(BuildSummaryAggregates(kMy, "s", "t", FilterNode{}, {{"c", AggregateFn::kAvg}}),
                  "SELECT AVG(`c`) AS agg_0 FROM `s`.`t`", {});

  // The column is named three times but no value is bound; the limit is part of the text.
  ExpectStatement(BuildDistinctValues(kPg, "s", "t", "c", 51),
                  R"(SELECT DISTINCT "c" FROM "s"."t" WHERE "c" IS NOT NULL ORDER BY "c" LIMIT 51)",
                  {});
}

TEST(AggregateReadsTest, SummaryErrorsInOrder) {
  // The filter here is a valid one, so the message can only stem from the empty summary list.
  ExpectError(BuildSummaryAggregates(kPg, "s", "t", Leaf("a", FilterOp::kEq, 1.0), {}),
              "no summaries requested");
}

TEST(WriteStatementsTest, Inserts) {
  std::vector<FieldValue> ab{{"a", int64_t{1}}, {"b", Str("x")}};
  // Each case holds two texts for the same fields: insert is the single-record form, which ends in
  // RETURNING * on SQLite and PostgreSQL but not on MySQL, and bulk is the form that has no
  // RETURNING on any of the three.
  struct Case {
    const Dialect* d;
    std::vector<FieldValue> fields;
    std::string insert, bulk;
  } cases[] = {
      {&kLite, ab, R"(INSERT INTO "main"."t" ("a","b") VALUES (?,?) RETURNING *)",
       R"(INSERT INTO "main"."t" ("a","b") VALUES (?,?))"},
      {&kMy, ab, "INSERT INTO `main`.`t` (`a`,`b`) VALUES (?,?)",
       "INSERT INTO `main`.`t` (`a`,`b`) VALUES (?,?)"},
      {&kPg, ab, R"(INSERT INTO "main"."t" ("a","b") VALUES ($1,$2) RETURNING *)",
       R"(INSERT INTO "main"."t" ("a","b") VALUES ($1,$2))"},
      // No field: a row of defaults, in the form each database accepts.
      {&kMy, {}, "INSERT INTO `main`.`t` VALUES ()", "INSERT INTO `main`.`t` VALUES ()"},
      {&kPg,
       {},
       R"(INSERT INTO "main"."t" DEFAULT VALUES RETURNING *)",
       R"(INSERT INTO "main"."t" DEFAULT VALUES)"},
      {&kLite,
       {},
       R"(INSERT INTO "main"."t" DEFAULT VALUES RETURNING *)",
       R"(INSERT INTO "main"."t" DEFAULT VALUES)"},
  };
  for (const auto& c : cases) {
    // The expected arguments are the field values themselves, in field order, as none of these
    // fields is marked binary. Cases without fields expect an empty list.
    sql::Args args;
    for (const auto& f : c.fields) args.push_back(f.value);
    ExpectStatement(BuildInsertRecord(*c.d, "main", "t", c.fields), c.insert, args);
    ExpectStatement(BuildBulkInsert(*c.d, "main", "t", c.fields), c.bulk, args);
  }
}

// A binary field's "\\x" text goes to PostgreSQL as it is and elsewhere as
// its bytes, into a BLOB on SQLite; the same in inserts and updates.
TEST(WriteStatementsTest, BinaryFieldsStoreTheirBytes) {
  // Both values look like hex text, but only "a" carries the binary flag, so "b" must arrive as
  // the plain text it is in every dialect.
  const std::vector<FieldValue> fields{{"a", Str("\\x00ff"), true}, {"b", Str("\\x41")}};
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  const std::string bytes("\0\xff", 2);
  // One argument list serves both statements of a case, since inserts and updates must convert a
  // field in the same way.
  struct Case {
    const Dialect* d;
    std::string insert, update;
    sql::Args args;
  } cases[] = {
      {&kPg,
       R"(INSERT INTO "s"."t" ("a","b") VALUES ($1,$2) RETURNING *)",
       R"(UPDATE "s"."t" SET "a" = $1, "b" = $2 WHERE "id" = $3 RETURNING *)",
       {Str("\\x00ff"), Str("\\x41")}},
      {&kMy,
       "INSERT INTO `s`.`t` (`a`,`b`) VALUES (?,?)",
       "UPDATE `s`.`t` SET `a` = ?, `b` = ? WHERE `id` = ?",
       {bytes, Str("\\x41")}},
      {&kLite,
       R"(INSERT INTO "s"."t" ("a","b") VALUES (CAST(? AS BLOB),?) RETURNING *)",
       R"(UPDATE "s"."t" SET "a" = CAST(? AS BLOB), "b" = ? WHERE "id" = ? RETURNING *)",
       {bytes, Str("\\x41")}},
  };
  for (const auto& c : cases) {
    // Adds the dialect's name to failure messages, as all cases run through the same lines.
    SCOPED_TRACE(c.d->name);
    ExpectStatement(BuildInsertRecord(*c.d, "s", "t", fields), c.insert, c.args);
    // The key's placeholder is the last in the UPDATE text ($3 on PostgreSQL), so its argument
    // goes after those of the two fields.
    sql::Args update_args = c.args;
    update_args.push_back(Str("k"));
    ExpectStatement(BuildUpdateRecord(*c.d, "s", "t", fields, {"id", Str("k")}), c.update,
                    update_args);
  }
}

TEST(WriteStatementsTest, MultiRowInserts) {
  // Numbering does not start again with each row: three rows of two columns use $1 to $6. Only
  // text is returned, so whoever runs it supplies the values row by row.
  EXPECT_EQ(BuildMultiRowInsert(kPg, "s", "t", {"a", "b"}, 3),
            R"(INSERT INTO "s"."t" ("a","b") VALUES ($1,$2),($3,$4),($5,$6))");
  EXPECT_EQ(BuildMultiRowInsert(kMy, "s", "t", {"a"}, 2),
            "INSERT INTO `s`.`t` (`a`) VALUES (?),(?)");
  EXPECT_EQ(BuildMultiRowInsert(kLite, "main", "t", {"a", "b"}, 1),
            R"(INSERT INTO "main"."t" ("a","b") VALUES (?,?))");
}

TEST(WriteStatementsTest, UpdatesAndDeletes) {
  // In a SET clause a null is bound like any other value. It does not turn into IS NULL, which is
  // a test and not an assignment.
  std::vector<FieldValue> abc{{"a", int64_t{1}}, {"b", sql::Null{}}, {"c", true}};
  ExpectStatement(BuildUpdateRecord(kPg, "s", "t", abc, {"id", Str("k")}),
                  R"(UPDATE "s"."t" SET "a" = $1, "b" = $2, "c" = $3 WHERE "id" = $4 RETURNING *)",
                  {int64_t{1}, sql::Null{}, true, Str("k")});
  ExpectStatement(BuildUpdateRecord(kMy, "s", "t", {{"a", int64_t{1}}}, {"id", Str("k")}),
                  "UPDATE `s`.`t` SET `a` = ? WHERE `id` = ?", {int64_t{1}, Str("k")});
  ExpectStatement(BuildUpdateRecord(kLite, "main", "t", {{"a", int64_t{1}}}, {"id", Str("k")}),
                  R"(UPDATE "main"."t" SET "a" = ? WHERE "id" = ? RETURNING *)",
                  {int64_t{1}, Str("k")});
  // An update without fields would have nothing after SET, so it is refused before any text is
  // built.
  ExpectError(BuildUpdateRecord(kPg, "s", "t", {}, {"id", Str("k")}),
              "update statements must have at least one Set clause");

  // This builder adds no RETURNING, not even on PostgreSQL, unlike BuildUpdateRecord above.
  ExpectStatement(BuildUpdateColumnByPK(kPg, "s", "t", "n", int64_t{3}, "id", Str("k")),
                  R"(UPDATE "s"."t" SET "n" = $1 WHERE "id" = $2)", {int64_t{3}, Str("k")});
  ExpectStatement(BuildUpdateColumnByPK(kLite, "main", "t", "n", int64_t{3}, "id", Str("k")),
                  R"(UPDATE "main"."t" SET "n" = ? WHERE "id" = ?)", {int64_t{3}, Str("k")});

  // Deletes do not ask for the removed row either, so the text ends with the key test.
  ExpectStatement(BuildDeleteRecord(kPg, "s", "t", {"id", Str("k")}),
                  R"(DELETE FROM "s"."t" WHERE "id" = $1)", {Str("k")});
  ExpectStatement(BuildDeleteRecord(kMy, "s", "t", {"id", Str("k")}),
                  "DELETE FROM `s`.`t` WHERE `id` = ?", {Str("k")});

  // A binary key finds the row by the bytes its "\\x" text stands for.
  const FieldValue key{"k", Str("\\x0102"), true};
  // Two bytes, the values 1 and 2, which is what the key's hex text spells out.
  const sql::Value bytes = std::string("\x01\x02", 2);
  // PostgreSQL gets the key's text unchanged, MySQL its bytes, and SQLite the bytes inside a CAST.
  // SQLite needs the CAST because it never treats a text value and a BLOB as equal, so a key bound
  // as text would find no row.
  struct KeyCase {
    const Dialect* d;
    std::string update, del;
    sql::Value arg;
  } key_cases[] = {
      {&kPg, R"(UPDATE "s"."t" SET "a" = $1 WHERE "k" = $2 RETURNING *)",
       R"(DELETE FROM "s"."t" WHERE "k" = $1)", Str("\\x0102")},
      {&kMy, "UPDATE `s`.`t` SET `a` = ? WHERE `k` = ?", "DELETE FROM `s`.`t` WHERE `k` = ?",
       bytes},
      {&kLite, R"(UPDATE "s"."t" SET "a" = ? WHERE "k" = CAST(? AS BLOB) RETURNING *)",
       R"(DELETE FROM "s"."t" WHERE "k" = CAST(? AS BLOB))", bytes},
  };
  for (const auto& c : key_cases) {
    SCOPED_TRACE(c.d->name);
    // The set value is bound first and the key second, as their marks stand in the text.
    ExpectStatement(BuildUpdateRecord(*c.d, "s", "t", {{"a", int64_t{1}}}, key), c.update,
                    {int64_t{1}, c.arg});
    ExpectStatement(BuildDeleteRecord(*c.d, "s", "t", key), c.del, {c.arg});
  }
}

TEST(WriteStatementsTest, DeleteLinkRowOrdersTestsByQuotedName) {
  // This call and the next name the same link with its two columns swapped. Both must give the
  // same text and arguments, so one link has one statement however it is described.
  ExpectStatement(BuildDeleteLinkRow(kPg, "s", "j", "a_id", Str("1"), "b_id", Str("2")),
                  R"(DELETE FROM "s"."j" WHERE "a_id" = $1 AND "b_id" = $2)", {Str("1"), Str("2")});
  ExpectStatement(BuildDeleteLinkRow(kPg, "s", "j", "b_id", Str("2"), "a_id", Str("1")),
                  R"(DELETE FROM "s"."j" WHERE "a_id" = $1 AND "b_id" = $2)", {Str("1"), Str("2")});
  // The null column is passed first but sorted second. It is tested with IS NULL and binds
  // nothing, which leaves "1" as the only argument.
  ExpectStatement(BuildDeleteLinkRow(kMy, "s", "j", "b_id", sql::Null{}, "a_id", Str("1")),
                  "DELETE FROM `s`.`j` WHERE `a_id` = ? AND `b_id` IS NULL", {Str("1")});
  // The same column given twice yields a single test, and the second value is the one used.
  ExpectStatement(BuildDeleteLinkRow(kLite, "s", "j", "x", Str("1"), "x", Str("2")),
                  R"(DELETE FROM "s"."j" WHERE "x" = ?)", {Str("2")});
}

TEST(RelationStatementsTest, Shapes) {
  std::vector<sql::Value> two{Str("1"), Str("2")};
  // Own id and target id come from different tables: j is the junction, t the target. Only the own
  // ids are bound, one placeholder each.
  ExpectStatement(
      BuildLinksQuery(kPg, "s", "links", "a_id", "b_id", "s", "tags", "id", "name", two),
      R"(SELECT j."a_id" AS own_id, t."id" AS target_id, t."name" AS target_label FROM "s"."links" j JOIN "s"."tags" t ON t."id" = j."b_id" WHERE j."a_id" IN ($1,$2))",
      two);
  // The junction and its target may sit in different schemas. With no ids the condition is always
  // false, so the statement stays valid and returns no rows.
  ExpectStatement(
      BuildLinksQuery(kMy, "s", "links", "a_id", "b_id", "s2", "tags", "id", "name", {}),
      "SELECT j.`a_id` AS own_id, t.`id` AS target_id, t.`name` AS target_label FROM `s`.`links` j "
      "JOIN `s2`.`tags` t ON t.`id` = j.`b_id` WHERE (1=0)",
      {});

  std::vector<sql::Value> three{int64_t{1}, int64_t{2}, int64_t{3}};
  // The foreign key is both selected and tested; the child's key follows the requested columns as
  // __pk.
  ExpectStatement(
      BuildChildRecordsQuery(kPg, "s", "lines", "parent_id", "id", {"title", "qty"}, three),
      R"(SELECT "parent_id" AS parent_key, "title", "qty", "id" AS __pk FROM "s"."lines" WHERE "parent_id" IN ($1,$2,$3))",
      three);
  // An empty child key column name drops __pk from the select list instead of quoting an empty
  // name.
  ExpectStatement(BuildChildRecordsQuery(kLite, "main", "lines", "parent_id", "", {"title"}, {}),
                  R"(SELECT "parent_id" AS parent_key, "title" FROM "main"."lines" WHERE (1=0))",
                  {});

  // The alias group_key is used only in the select list; WHERE and GROUP BY name the real column.
  ExpectStatement(
      BuildRollupAggregate(kPg, "s", "lines", "parent_id", "amount", AggregateFn::kSum, two),
      R"(SELECT "parent_id" AS group_key, SUM("amount") AS agg_value FROM "s"."lines" WHERE "parent_id" IN ($1,$2) GROUP BY "parent_id")",
      two);
  // GROUP BY stays in place when there are no keys. Without it COUNT would still return one row
  // holding 0; with it, no input rows means no groups and no result rows.
  ExpectStatement(
      BuildRollupAggregate(kMy, "s", "lines", "parent_id", "amount", AggregateFn::kCount, {}),
      "SELECT `parent_id` AS group_key, COUNT(`amount`) AS agg_value FROM `s`.`lines` WHERE (1=0) "
      "GROUP BY `parent_id`",
      {});
}

}  // namespace
}  // namespace oxvane::query
