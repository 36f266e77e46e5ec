// Every statement builder's output run against real databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "query/condition.h"
#include "query/printed_key.h"
#include "query/read_statements.h"
#include "query/relation_statements.h"
#include "query/write_statements.h"
#include "testing/query_databases.h"

namespace oxvane::query {
namespace {

// The fixture values go through these two helpers: a text view is copied into an owning
// std::string, and an int literal is widened to int64_t before it becomes a sql::Value.
sql::Value S(std::string_view s) { return std::string(s); }
sql::Value I(int64_t i) { return i; }

// Each test gets its own fixture of three small tables: four items, three tags and the links
// between them. Tests build a statement, send it through Run or Exec, and compare what comes back
// as printed text. The expected ids and sums are worked out by hand from the rows in SetUp, so
// changing a fixture row means checking the expectations of the tests that read it.
class StatementExecTest : public testdb::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    items_ = Table("items");
    tags_ = Table("tags");
    links_ = Table("links");
    // The last column has a question mark in its name, so a builder that took it for a placeholder
    // would fail on this table. It is quoted by the dialect because no database accepts it bare.
    Exec("CREATE TABLE " + Q(items_) + " (id " + IntType() + " PRIMARY KEY, name " + TextType() +
         ", qty " + IntType() + ", price " + RealType() + ", status " + TextType() +
         ", parent_id " + IntType() + ", " + dialect_.QuoteIdent("a?b") + " " + TextType() + ")");
    Exec("CREATE TABLE " + Q(tags_) + " (id " + IntType() + " PRIMARY KEY, label " + TextType() +
         ")");
    // No key and no foreign keys: the link to tag 99 below, which does not exist, must be
    // accepted.
    Exec("CREATE TABLE " + Q(links_) + " (item_id " + IntType() + ", tag_id " + IntType() + ")");

    // The fixture rows go in through the builders themselves.
    std::vector<std::vector<FieldValue>> rows{
        {{"id", I(1)},
         {"name", S("apple")},
         {"qty", I(3)},
         {"price", 1.5},
         {"status", S("open")},
         {"parent_id", sql::Null{}},
         {"a?b", S("x")}},
        {{"id", I(2)},
         {"name", S("banana")},
         {"qty", I(1)},
         {"price", 2.0},
         {"status", S("open")},
         {"parent_id", I(1)},
         {"a?b", S("y")}},
        {{"id", I(3)},
         {"name", S("cherry")},
         {"qty", I(5)},
         {"price", 0.5},
         {"status", S("done")},
         {"parent_id", I(1)},
         {"a?b", S("x")}},
        {{"id", I(4)},
         {"name", S("date")},
         {"qty", sql::Null{}},
         {"price", 4.0},
         {"status", S("done")},
         {"parent_id", I(2)},
         {"a?b", sql::Null{}}},
    };
    // One statement text, built from the first row, serves all four. Only the arguments change, so
    // every row must list the same columns in the same order; a row in another order would put its
    // values into the wrong columns.
    Statement bulk = BuildBulkInsert(dialect_, schema_, items_, rows[0]);
    for (const auto& row : rows) {
      sql::Args args;
      for (const auto& f : row) args.push_back(f.value);
      Exec(bulk.sql, args);
    }
    for (auto [id, label] : {std::pair{10, "red"}, {11, "green"}, {12, "blue"}}) {
      Statement st =
          BuildBulkInsert(dialect_, schema_, tags_, {{"id", I(id)}, {"label", S(label)}});
      Exec(st.sql, st.args);
    }
    // Item 1 has two tags, item 2 has one, and item 3 points at tag 99, which is not among the
    // tags 10, 11 and 12.
    for (auto [item, tag] : {std::pair{1, 10}, {1, 11}, {2, 12}, {3, 99}}) {
      Statement st =
          BuildBulkInsert(dialect_, schema_, links_, {{"item_id", I(item)}, {"tag_id", I(tag)}});
      Exec(st.sql, st.args);
    }
  }

  // For the DDL that the tests write by hand; the builders take schema and table apart and are
  // given the plain names.
  std::string Q(const std::string& table) const { return QuoteQualified(dialect_, schema_, table); }

  // Takes a Result so that builders that can fail and those that return a bare Statement are run
  // alike. A failure is recorded without stopping the test and gives an empty result set, so a
  // caller that goes on to index rows should assert their number first.
  sql::ResultSet Run(const Result<Statement>& st) {
    EXPECT_TRUE(st.ok()) << st.status().message();
    if (!st.ok()) return {};
    auto rs = db_->Query(ctx_, st->sql, st->args);
    EXPECT_TRUE(rs.ok()) << st->sql << ": " << rs.status().message();
    return rs.ok() ? *rs : sql::ResultSet{};
  }

  // Column `col` of every row, as printed keys.
  static std::vector<std::string> Column(const sql::ResultSet& rs, size_t col = 0) {
    // The rows keep the order of the result set, so a comparison with a fixed list also checks the
    // sorting. Nothing checks `col` against the width of the row.
    std::vector<std::string> out;
    for (const auto& row : rs.rows) out.push_back(PrintedKey(row[col]));
    return out;
  }

  // The ids of the items that the filter matches, in ascending order, so expected lists are
  // written in id order. The page is limited to 100 rows, far more than any test stores.
  std::vector<std::string> Ids(const FilterNode& filter) {
    return Column(Run(
        BuildSelectRecords(dialect_, schema_, items_, {"id"}, filter, {{"id", false}}, 100, 0)));
  }

  // Filled by SetUp. They stay empty when it returns early, but gtest does not run the test body
  // then either.
  std::string items_, tags_, links_;
};

using Keys = std::vector<std::string>;

TEST_P(StatementExecTest, SelectFiltersSortsAndPages) {
  // The first branch matches items 1 and 3 (qty 3 and 5); item 4 has no qty and fails the
  // comparison. The nested branch matches item 1 alone, the only one without a parent. Together
  // they give 1 and 3, with item 1 listed once although both branches match it.
  auto tree = FilterNode::UnmarshalJSON(
      R"({"or":[{"col":"qty","op":"gt","val":2},
                {"and":[{"col":"parent_id","op":"is_null"},{"col":"name","op":"neq","val":"x"}]}]})");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(Ids(*tree), (Keys{"1", "3"}));
  // By qty descending the matches are cherry (5), then apple (3). A limit of 1 after an offset of
  // 1 leaves apple; an ascending sort would leave cherry.
  auto page = Run(
      BuildSelectRecords(dialect_, schema_, items_, {"id", "name"}, *tree, {{"qty", true}}, 1, 1));
  EXPECT_EQ(Column(page, 1), (Keys{"apple"}));
  // Descending status puts the open items 1 and 2 before the done items 3 and 4. The second key
  // orders ids within a status, and the limit cuts off item 4.
  auto sorted = Run(BuildSelectRecords(dialect_, schema_, items_, {"id"}, FilterNode{},
                                       {{"status", true}, {"id", false}}, 3, 0));
  EXPECT_EQ(Column(sorted), (Keys{"1", "2", "3"}));
  // A limit of 0 means no rows, not an unlimited read.
  auto none = Run(BuildSelectRecords(dialect_, schema_, items_, {"id"}, FilterNode{}, {}, 0, 0));
  EXPECT_TRUE(none.rows.empty());
}

TEST_P(StatementExecTest, EveryOperatorMatchesTheRightRows) {
  using boost::json::array;
  // NULL decides several expectations. Item 4 has no qty, so it matches neither "eq 3" nor "neq
  // 3". An equality test with null matches nothing, while a list operator given null tests for
  // NULL itself: "in" finds item 1, which has no parent, and "not in" finds the other three. A
  // scalar given to a list operator acts as a list of one.
  struct Case {
    FilterNode filter;
    // Ids in ascending order, as Ids returns them.
    Keys want;
  } cases[] = {
      {Leaf("name", FilterOp::kEq, "banana"), {"2"}},
      {Leaf("qty", FilterOp::kEq, 3.0), {"1"}},
      {Leaf("qty", FilterOp::kNeq, 3.0), {"2", "3"}},
      {Leaf("qty", FilterOp::kGte, 3.0), {"1", "3"}},
      {Leaf("qty", FilterOp::kLt, 3.0), {"2"}},
      {Leaf("qty", FilterOp::kLte, 3.0), {"1", "2"}},
      {Leaf("price", FilterOp::kGt, 1.5), {"2", "4"}},
      {Leaf("name", FilterOp::kLike, "an"), {"2"}},
      // "like" is a substring: wildcards are only themselves, case is ignored.
      {Leaf("name", FilterOp::kLike, "_a%e"), {}},
      {Leaf("name", FilterOp::kLike, "AN"), {"2"}},
      {Leaf("qty", FilterOp::kLike, "5"), {"3"}},
      {Leaf("qty", FilterOp::kIsNull), {"4"}},
      {Leaf("qty", FilterOp::kIsNotNull), {"1", "2", "3"}},
      {Leaf("id", FilterOp::kIn, array{1.0, 3.0}), {"1", "3"}},
      {Leaf("id", FilterOp::kNotIn, array{1.0, 3.0}), {"2", "4"}},
      {Leaf("id", FilterOp::kIn, array{}), {}},
      {Leaf("id", FilterOp::kNotIn, array{}), {"1", "2", "3", "4"}},
      {Leaf("parent_id", FilterOp::kIn, nullptr), {"1"}},
      {Leaf("parent_id", FilterOp::kNotIn, nullptr), {"2", "3", "4"}},
      {Leaf("id", FilterOp::kIn, 2.0), {"2"}},
      {Leaf("id", FilterOp::kNotIn, 2.0), {"1", "3", "4"}},
      {Leaf("parent_id", FilterOp::kEq, nullptr), {}},
      // A "?" in a column name is part of the name, not a placeholder.
      {Leaf("a?b", FilterOp::kEq, "x"), {"1", "3"}},
      {And({Leaf("a?b", FilterOp::kIn, array{"x", "y"}), Leaf("qty", FilterOp::kGt, 1.0)}),
       {"1", "3"}},
  };
  for (const auto& c : cases) {
    // Names the failing filter in the output, since all cases share the one expectation below.
    SCOPED_TRACE(c.filter.MarshalJSON());
    EXPECT_EQ(Ids(c.filter), c.want);
  }
}

TEST_P(StatementExecTest, CountsGroupsSummariesAndDistinctValues) {
  FilterNode open = Leaf("status", FilterOp::kEq, "open");
  auto count = Run(BuildCountRecords(dialect_, schema_, items_, open));
  EXPECT_EQ(Column(count), (Keys{"2"}));
  // An empty filter adds no restriction and counts all four items, whereas the empty "in" list
  // that follows matches none and must still give one row holding 0.
  EXPECT_EQ(Column(Run(BuildCountRecords(dialect_, schema_, items_, FilterNode{}))), (Keys{"4"}));
  EXPECT_EQ(Column(Run(BuildCountRecords(dialect_, schema_, items_,
                                         Leaf("id", FilterOp::kIn, boost::json::array{})))),
            (Keys{"0"}));

  auto groups = Run(BuildGroupCounts(dialect_, schema_, items_, {"status"}, FilterNode{}));
  // The map makes the comparison independent of the order in which the groups arrive.
  std::map<std::string, std::string> by_status;
  for (const auto& row : groups.rows) by_status[PrintedKey(row[0])] = PrintedKey(row[1]);
  EXPECT_EQ(by_status, (std::map<std::string, std::string>{{"done", "2"}, {"open", "2"}}));
  EXPECT_EQ(groups.columns.back(), "group_count");
  // Without group columns the count is the first and only column read: one total over the two open
  // items.
  auto total = Run(BuildGroupCounts(dialect_, schema_, items_, {}, open));
  EXPECT_EQ(Column(total), (Keys{"2"}));

  // Item 4's NULL qty is left out of its aggregates: the sum is 3 + 1 + 5 = 9 and the count is 3,
  // not 4. The average price is (1.5 + 2.0 + 0.5 + 4.0) / 4 = 2.0.
  auto sums = Run(BuildSummaryAggregates(dialect_, schema_, items_, FilterNode{},
                                         {{"qty", AggregateFn::kSum},
                                          {"qty", AggregateFn::kCount},
                                          {"qty", AggregateFn::kMin},
                                          {"qty", AggregateFn::kMax},
                                          {"price", AggregateFn::kAvg}}));
  ASSERT_EQ(sums.rows.size(), 1u);
  EXPECT_EQ(sums.columns, (std::vector<std::string>{"agg_0", "agg_1", "agg_2", "agg_3", "agg_4"}));
  // Sums and averages come back in different SQL types from one database to another, hence the
  // comparison as doubles.
  EXPECT_EQ(sql::AsDouble(sums.rows[0][0]), 9.0);
  EXPECT_EQ(sql::AsInt(sums.rows[0][1]), 3);
  EXPECT_EQ(sql::AsInt(sums.rows[0][2]), 1);
  EXPECT_EQ(sql::AsInt(sums.rows[0][3]), 5);
  EXPECT_EQ(sql::AsDouble(sums.rows[0][4]), 2.0);

  // The column holds x, y, x and NULL. The repeated x appears once and NULL is not offered as a
  // value.
  Statement distinct = BuildDistinctValues(dialect_, schema_, items_, "a?b", 51);
  EXPECT_EQ(Column(Run(distinct)), (Keys{"x", "y"}));
  // The limit applies to the sorted values, so "done" is kept and "open" is cut off.
  Statement one = BuildDistinctValues(dialect_, schema_, items_, "status", 1);
  EXPECT_EQ(Column(Run(one)), (Keys{"done"}));
}

TEST_P(StatementExecTest, InsertUpdateDelete) {
  std::vector<FieldValue> fields{{"id", I(7)}, {"name", S("fig")}, {"qty", I(2)}};
  Statement ins = BuildInsertRecord(dialect_, schema_, items_, fields);
  // With RETURNING the insert yields a row and is run as a query; elsewhere it is only executed,
  // and the read that follows shows that the row was stored.
  if (dialect_.supports_returning) {
    auto rs = Run(ins);
    ASSERT_EQ(rs.rows.size(), 1u);
    EXPECT_EQ(rs.columns.size(), 7u);  // RETURNING * gives the whole row
  } else {
    Exec(ins.sql, ins.args);
  }
  EXPECT_EQ(Ids(Leaf("name", FilterOp::kEq, "fig")), (Keys{"7"}));

  // The new qty of 9 is found on no other item, so the read below can identify the row by it.
  auto upd = BuildUpdateRecord(dialect_, schema_, items_, {{"name", S("figs")}, {"qty", I(9)}},
                               {"id", I(7)});
  ASSERT_TRUE(upd.ok());
  if (dialect_.supports_returning) {
    auto rs = Run(upd);
    ASSERT_EQ(rs.rows.size(), 1u);
  } else {
    auto r = db_->Exec(ctx_, upd->sql, upd->args);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->rows_affected, 1);
  }
  EXPECT_EQ(Ids(Leaf("qty", FilterOp::kEq, 9.0)), (Keys{"7"}));

  // 11 differs from the 9 written before, so a match proves that this second update took effect.
  Statement col = BuildUpdateColumnByPK(dialect_, schema_, items_, "qty", I(11), "id", I(7));
  Exec(col.sql, col.args);
  EXPECT_EQ(Ids(Leaf("qty", FilterOp::kEq, 11.0)), (Keys{"7"}));

  Statement del = BuildDeleteRecord(dialect_, schema_, items_, {"id", I(7)});
  // Exactly one affected row shows that the key condition held the delete to item 7.
  auto r = db_->Exec(ctx_, del.sql, del.args);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(Ids(Leaf("id", FilterOp::kEq, 7.0)), Keys{});
}

TEST_P(StatementExecTest, InsertWithoutFieldsWritesARowOfDefaults) {
  std::string t = Table("defaults");
  Exec("CREATE TABLE " + Q(t) + " (id " + AutoKey() + ", note " + TextType() + " DEFAULT 'n')");
  Statement ins = BuildInsertRecord(dialect_, schema_, t, {});
  if (dialect_.supports_returning) {
    auto rs = Run(ins);
    EXPECT_EQ(rs.rows.size(), 1u);
  } else {
    Exec(ins.sql, ins.args);
  }
  // An empty field list must work for the bulk form too. Together with the insert above it leaves
  // two rows, each with the default note.
  Statement bulk = BuildBulkInsert(dialect_, schema_, t, {});
  Exec(bulk.sql, bulk.args);
  auto rows = Run(BuildSelectRecords(dialect_, schema_, t, {"note"}, FilterNode{}, {}, 10, 0));
  EXPECT_EQ(Column(rows), (Keys{"n", "n"}));
}

TEST_P(StatementExecTest, DeleteLinkRowRemovesOnlyThatPair) {
  // The pair is given with the tag side first. Item 1 is also linked to tag 10, so a delete that
  // looked at the item alone would remove two rows and leave only 12 and 99.
  Statement del = BuildDeleteLinkRow(dialect_, schema_, links_, "tag_id", I(11), "item_id", I(1));
  auto r = db_->Exec(ctx_, del.sql, del.args);
  ASSERT_TRUE(r.ok()) << del.sql << ": " << r.status().message();
  EXPECT_EQ(r->rows_affected, 1);
  auto left = Run(BuildSelectRecords(dialect_, schema_, links_, {"tag_id"}, FilterNode{},
                                     {{"tag_id", false}}, 10, 0));
  EXPECT_EQ(Column(left), (Keys{"10", "12", "99"}));
}

TEST_P(StatementExecTest, RelationReads) {
  Statement links = BuildLinksQuery(dialect_, schema_, links_, "item_id", "tag_id", schema_, tags_,
                                    "id", "label", {I(1), I(3)});
  auto rs = Run(links);
  EXPECT_EQ(rs.columns, (std::vector<std::string>{"own_id", "target_id", "target_label"}));
  std::vector<std::string> got;
  for (const auto& row : rs.rows) got.push_back(PrintedKey(row[0]) + ":" + PrintedKey(row[2]));
  // The query is given no sort order, so the pairs are sorted here before they are compared.
  std::sort(got.begin(), got.end());
  // Item 3's link to the missing tag 99 gives no row (inner join).
  EXPECT_EQ(got, (Keys{"1:green", "1:red"}));
  // An empty key list must still give a statement that the database accepts, one that finds
  // nothing.
  EXPECT_TRUE(Run(BuildLinksQuery(dialect_, schema_, links_, "item_id", "tag_id", schema_, tags_,
                                  "id", "label", {}))
                  .rows.empty());

  // Items 2 and 3 have parent 1 and item 4 has parent 2. Each row carries its parent's key first,
  // so that a caller can hand the children out to their parents, and the child's own key last.
  auto children = Run(
      BuildChildRecordsQuery(dialect_, schema_, items_, "parent_id", "id", {"name"}, {I(1), I(2)}));
  EXPECT_EQ(children.columns, (std::vector<std::string>{"parent_key", "name", "__pk"}));
  got.clear();
  for (const auto& row : children.rows) {
    got.push_back(PrintedKey(row[0]) + ":" + PrintedKey(row[1]) + ":" + PrintedKey(row[2]));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Keys{"1:banana:2", "1:cherry:3", "2:date:4"}));

  auto sums = Run(BuildRollupAggregate(dialect_, schema_, items_, "parent_id", "qty",
                                       AggregateFn::kSum, {I(1), I(2), I(3)}));
  EXPECT_EQ(sums.columns, (std::vector<std::string>{"group_key", "agg_value"}));
  std::map<std::string, double> by_parent;
  for (const auto& row : sums.rows) by_parent[PrintedKey(row[0])] = sql::AsDouble(row[1]);
  // Parent 2's only child has no qty: SUM gives NULL; parent 3 has no child row.
  EXPECT_EQ(by_parent.size(), 2u);
  // Parent 1 has the children 2 and 3, so the sum is 1 + 5 = 6. The size is checked before this
  // line because operator[] would add a missing key.
  EXPECT_EQ(by_parent["1"], 6.0);
  auto counts = Run(BuildRollupAggregate(dialect_, schema_, items_, "parent_id", "qty",
                                         AggregateFn::kCount, {I(1), I(2)}));
  std::map<std::string, int64_t> count_by_parent;
  for (const auto& row : counts.rows) count_by_parent[PrintedKey(row[0])] = sql::AsInt(row[1]);
  // Counting a column skips NULL: parent 2 does have a child, but its qty is missing, so the count
  // is 0 where the sum above was NULL.
  EXPECT_EQ(count_by_parent, (std::map<std::string, int64_t>{{"1", 2}, {"2", 0}}));
  EXPECT_TRUE(Run(BuildRollupAggregate(dialect_, schema_, items_, "parent_id", "qty",
                                       AggregateFn::kMax, {}))
                  .rows.empty());
}

// Lists beyond the placeholder limit travel as one parameter; every element
// still counts, of every kind, in both list operators and in the key lists of
// the relation reads.
TEST_P(StatementExecTest, ListsLongerThanThePlaceholderLimitKeepEveryElement) {
  // A multiple of the limit, so that the lists stay beyond it if the constant is changed.
  const size_t n = kMaxListPlaceholders * 3;
  // Fills a list up to n elements with numbers from 100000 upwards, which equal no id or price of
  // the fixture. The elements given stay at the front, and they alone decide the result.
  auto padded = [&](boost::json::array list) {
    for (size_t i = 0; list.size() < n; ++i) list.push_back(int64_t(100000 + i));
    return list;
  };
  // Long texts: the list's JSON passes a megabyte, which MySQL takes in parts.
  boost::json::array texts{"cherry", "apple"};
  for (size_t i = 0; texts.size() < n; ++i) {
    texts.push_back(boost::json::string(std::to_string(i) + std::string(400, 'x')));
  }
  struct Case {
    FilterNode filter;
    Keys want;
  };
  const Case cases[] = {
      {Leaf("id", FilterOp::kIn, padded({int64_t(4), int64_t(2)})), {"2", "4"}},
      {Leaf("id", FilterOp::kNotIn, padded({int64_t(4), int64_t(2)})), {"1", "3"}},
      {Leaf("name", FilterOp::kIn, texts), {"1", "3"}},
      {Leaf("name", FilterOp::kNotIn, texts), {"2", "4"}},
      {Leaf("price", FilterOp::kIn, padded({1.5, 0.5})), {"1", "3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(c.filter), c.want) << c.filter.MarshalJSON().substr(0, 80);
  }
  // Quotes, backslashes, commas and braces inside a long list stay inside
  // their element.
  const std::string tricky = "we\"ird\\,{x} 'y'";
  // Inserted only after the cases above, whose "not in" expectations would otherwise have to
  // include item 9.
  Statement row = BuildBulkInsert(dialect_, schema_, items_, {{"id", I(9)}, {"name", S(tricky)}});
  Exec(row.sql, row.args);
  // The extra elements are fragments of the tricky name. Only the whole name is stored, so item 9
  // is found only if that element arrives in one piece.
  boost::json::array with_tricky{boost::json::string(tricky), "we", "ird", "{x}"};
  EXPECT_EQ(Ids(Leaf("name", FilterOp::kIn, padded(with_tricky))), Keys{"9"});

  std::vector<sql::Value> keys;
  for (size_t i = 0; keys.size() < n; ++i) keys.push_back(I(int64_t(1000 + i)));
  // The one key with matches comes last, after n keys that match nothing, so a list cut short
  // would lose it. Item 1 has two links to existing tags and two child items.
  keys.push_back(I(1));
  auto rs = Run(BuildLinksQuery(dialect_, schema_, links_, "item_id", "tag_id", schema_, tags_,
                                "id", "label", keys));
  EXPECT_EQ(rs.rows.size(), 2u);
  auto children =
      Run(BuildChildRecordsQuery(dialect_, schema_, items_, "parent_id", "", {"name"}, keys));
  EXPECT_EQ(children.rows.size(), 2u);
}

// The TEST_P bodies run once for each database named here; a new dialect is covered only when its
// name is added.
INSTANTIATE_TEST_SUITE_P(Databases, StatementExecTest,
                         ::testing::Values("sqlite", "postgres", "mysql"), testdb::ParamName);

}  // namespace
}  // namespace oxvane::query
