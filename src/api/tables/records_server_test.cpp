// The record list, the single-record read and the CSV export over loopback,
// on SQLite, PostgreSQL and MariaDB.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "metastore/formula_def_repo.h"
#include "metastore/table_permission_repo.h"
#include "testing/records_fixture.h"

namespace oxvane::handlers::records_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test the same two synced tables, "items" with five rows and "other" without any, on
// the database type under test. The expected ids, totals and sums below are all worked out from
// those five rows, so a change to them touches nearly every test.
class RecordListTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that function, so it has to be
    // looked for here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    std::string ddl;
    // The types differ by engine, but the column order must stay the same in all three: the CSV
    // header and the first exported row are compared as text. parent_id refers back to "items"
    // itself, which gives the label tests a foreign key within one table.
    if (type_ == "sqlite") {
      ddl = "CREATE TABLE " + Q("items") +
            " (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, rnk INTEGER NOT NULL, "
            "price REAL, big BIGINT, parent_id INTEGER REFERENCES " +
            T("items") + "(id))";
    } else if (type_ == "postgres") {
      ddl = "CREATE TABLE " + Q("items") +
            " (id BIGSERIAL PRIMARY KEY, name TEXT, qty INTEGER, rnk INTEGER NOT NULL, "
            "price DOUBLE PRECISION, big BIGINT, parent_id BIGINT REFERENCES " +
            Q("items") + "(id))";
    } else {
      ddl = "CREATE TABLE " + Q("items") +
            " (id BIGINT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(100), qty INT, rnk INT NOT NULL, "
            "price DOUBLE, big BIGINT, parent_id BIGINT, FOREIGN KEY (parent_id) REFERENCES " +
            Q("items") + "(id))";
    }
    UserExec(ddl);
    Created("items");
    UserExec("CREATE TABLE " + Q("other") + " (id INTEGER PRIMARY KEY)");
    Created("other");
    // Parents precede their children, since InnoDB checks foreign keys row by row. The values are
    // chosen for edge cases: two ties in rnk and one in qty, a NULL qty and a NULL price, a
    // capital letter in 'Elder', and a big value of 2^53 + 1, which a double cannot hold.
    UserExec("INSERT INTO " + Q("items") +
             " (id, name, qty, rnk, price, big, parent_id) VALUES "
             "(1, 'apple', 5, 2, 1.5, 9007199254740993, NULL), "
             "(2, 'banana', 12, 1, 0.25, 2, 1), "
             "(3, 'cherry', 7, 2, 3, 3, 1), "
             "(4, 'date', NULL, 3, 2, 4, 2), "
             "(5, 'Elder', 12, 1, NULL, 5, NULL)");
    ids_ = Sync();
    table_ = ids_["items"];
    // Indexing the map with a table that was not synced yields an empty id, which would turn every
    // later request into a misleading failure.
    ASSERT_FALSE(table_.empty());
    base_ = "/api/v1/tables/" + table_ + "/records";
  }

  // Metadata ids by table name, as Sync returned them. Tests that sync again keep using these ids.
  std::map<std::string, std::string> ids_;
  std::string table_;
  std::string base_;
};

// One request and its expected answer. Status 200 uses ids and the four numbers; any other status
// uses code and message, and the numbers are then ignored.
struct ListCase {
  std::string name;
  std::string query;
  int status;
  std::vector<std::string> ids;  // expected record ids in order (status 200)
  // has_more is 0 or 1, to be compared with the number PageInfo gives for the JSON boolean.
  int64_t total, limit, offset, has_more;
  std::string code = {}, message = {};  // expected error (status 400/404)
};

TEST_P(RecordListTest, Parameters) {
  // A filter of many OR'ed conditions is refused before any database sees it:
  // SQLite would fail past its expression depth.
  auto ors = [](size_t n) {
    // Values cycle through 1, 2 and 3, so any n from 3 up matches the same three rows. For n = 2
    // the text is {"or":[{"col":"id","op":"eq","val":1},{"col":"id","op":"eq","val":2}]}.
    std::string out = R"({"or":[)";
    for (size_t i = 0; i < n; ++i) {
      out += fmt::format(R"({}{{"col":"id","op":"eq","val":{}}})", i ? "," : "", i % 3 + 1);
    }
    return out + "]}";
  };
  // Out-of-range paging is corrected, not refused: limit 0 or "abc" becomes 100, 5000 becomes
  // 1000, and offset -3 becomes 0. With offset=3&limit=1 row 4 is shown and hasMore is 1, as 3 + 1
  // is below 5. Sorting by rnk and then -id gives 5, 2 (rank 1), 3, 1 (rank 2) and 4 (rank 3);
  // grouping by rnk with sort=-id must give the same. Five nested "and" levels pass and a sixth is
  // refused.
  const std::vector<ListCase> cases = {
      {"as many conditions as allowed",
       "where=" + Enc(ors(query::kMaxFilterConditions)),
       200,
       {"1", "2", "3"},
       3,
       100,
       0,
       0},
      {"a thousand conditions",
       "where=" + Enc(ors(1000)),
       400,
       {},
       0,
       0,
       0,
       0,
       "invalid_where",
       "filter has more than the maximum of 256 conditions"},
      {"defaults", "", 200, {"1", "2", "3", "4", "5"}, 5, 100, 0, 0},
      {"limit", "limit=2", 200, {"1", "2"}, 5, 2, 0, 1},
      {"limit 0 is the default", "limit=0", 200, {"1", "2", "3", "4", "5"}, 5, 100, 0, 0},
      {"limit not a number", "limit=abc", 200, {"1", "2", "3", "4", "5"}, 5, 100, 0, 0},
      {"limit capped", "limit=5000", 200, {"1", "2", "3", "4", "5"}, 5, 1000, 0, 0},
      {"negative offset", "offset=-3", 200, {"1", "2", "3", "4", "5"}, 5, 100, 0, 0},
      {"offset and limit", "offset=3&limit=1", 200, {"4"}, 5, 1, 3, 1},
      {"offset past the end", "offset=10", 200, {}, 5, 100, 10, 0},
      {"sort with blanks and a trailing comma",
       "sort=" + Enc(" rnk , -id,"),
       200,
       {"5", "2", "3", "1", "4"},
       5,
       100,
       0,
       0},
      {"empty sort falls back to the key", "sort=", 200, {"1", "2", "3", "4", "5"}, 5, 100, 0, 0},
      {"grouping leads the order",
       "group_by=rnk&sort=-id",
       200,
       {"5", "2", "3", "1", "4"},
       5,
       100,
       0,
       0},
      {"lone minus", "sort=-", 400, {}, 0, 0, 0, 0, "invalid_sort", "unknown sort column: \"\""},
      {"double minus",
       "sort=--rnk",
       400,
       {},
       0,
       0,
       0,
       0,
       "invalid_sort",
       "unknown sort column: \"-rnk\""},
      {"unknown field",
       "fields=nope",
       400,
       {},
       0,
       0,
       0,
       0,
       "invalid_fields",
       "unknown field: \"nope\""},
      {"unknown filter column",
       "where=" + Enc(R"({"col":"nope","op":"eq","val":1})"),
       400,
       {},
       0,
       0,
       0,
       0,
       "invalid_where",
       "unknown filter column: \"nope\""},
      {"unknown operator",
       "where=" + Enc(R"({"col":"qty","op":"between","val":1})"),
       400,
       {},
       0,
       0,
       0,
       0,
       "invalid_where",
       "unsupported filter operator: \"between\""},
      {"too deep",
       "where=" +
           Enc(R"({"and":[{"and":[{"and":[{"and":[{"and":[{"and":[{"col":"id","op":"eq","val":1}]}]}]}]}]}]})"),
       400,
       {},
       0,
       0,
       0,
       0,
       "invalid_where",
       "filter nesting exceeds maximum depth of 5"},
      {"five levels deep",
       "where=" +
           Enc(R"({"and":[{"and":[{"and":[{"and":[{"and":[{"col":"id","op":"eq","val":1}]}]}]}]}]})"),
       200,
       {"1"},
       1,
       100,
       0,
       0},
      {"unknown grouping column",
       "group_by=nope",
       400,
       {},
       0,
       0,
       0,
       0,
       "invalid_group_by",
       "unknown group_by column: \"nope\""},
      {"lower-case aggregate",
       "summary=" + Enc(R"({"qty":"sum"})"),
       400,
       {},
       0,
       0,
       0,
       0,
       "invalid_summary",
       "unsupported aggregate function: \"sum\""},
      {"unknown view", "view=nope", 404, {}, 0, 0, 0, 0, "view_not_found", "view not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Get(base_ + (c.query.empty() ? "" : "?" + c.query));
    // Stops the test at a wrong status, because the checks below read fields that only an answer
    // of the expected kind has.
    ASSERT_EQ(r.status, c.status) << r.raw.body;
    if (c.status != 200) {
      EXPECT_EQ(r.Code(), c.code);
      EXPECT_EQ(r.Message(), c.message);
      continue;
    }
    // Compared in order, not as a set, since most cases are about sorting and paging.
    EXPECT_THAT(r.Column("id"), ElementsAreArray(c.ids));
    EXPECT_EQ(r.PageInfo("totalRows"), c.total);
    EXPECT_EQ(r.PageInfo("limit"), c.limit);
    EXPECT_EQ(r.PageInfo("offset"), c.offset);
    EXPECT_EQ(r.PageInfo("hasMore"), c.has_more);
  }
}

// Runs each filter operator against the fixture rows without a sort, so the matching ids come back
// in key order.
TEST_P(RecordListTest, EveryOperator) {
  struct Case {
    std::string where;
    std::vector<std::string> ids;
  };
  // Row 4 has no qty, so only is_null finds it: neq 12 gives 1 and 3, and not_in [5,7] gives 2 and
  // 5, both without it. "like" looks for the text anywhere, ignores case and takes % literally, so
  // "err" finds cherry and "%err%" finds nothing. A plain list with the keys Column, Op and Value
  // is accepted too, and a condition without a column filters nothing.
  const std::vector<Case> cases = {
      {R"({"col":"qty","op":"eq","val":12})", {"2", "5"}},
      {R"({"col":"qty","op":"neq","val":12})", {"1", "3"}},
      {R"({"col":"qty","op":"gt","val":7})", {"2", "5"}},
      {R"({"col":"qty","op":"gte","val":7})", {"2", "3", "5"}},
      {R"({"col":"qty","op":"lt","val":7})", {"1"}},
      {R"({"col":"qty","op":"lte","val":7})", {"1", "3"}},
      {R"({"col":"name","op":"like","val":"err"})", {"3"}},
      {R"({"col":"name","op":"like","val":"ELD"})", {"5"}},
      {R"({"col":"name","op":"like","val":"%err%"})", {}},
      {R"({"col":"qty","op":"is_null"})", {"4"}},
      {R"({"col":"qty","op":"is_not_null"})", {"1", "2", "3", "5"}},
      {R"({"col":"qty","op":"in","val":[5,7]})", {"1", "3"}},
      {R"({"col":"qty","op":"not_in","val":[5,7]})", {"2", "5"}},
      {R"({"or":[{"col":"id","op":"eq","val":1},{"col":"id","op":"eq","val":4}]})", {"1", "4"}},
      {R"({"and":[{"col":"rnk","op":"eq","val":2},{"col":"price","op":"gt","val":2}]})", {"3"}},
      {R"([{"Column":"rnk","Op":"eq","Value":1}])", {"2", "5"}},
      {R"({"col":"parent_id","op":"eq","val":1})", {"2", "3"}},
      // Above 2^53 an integer must not be rounded to its neighbour.
      {R"({"col":"big","op":"eq","val":9007199254740993})", {"1"}},
      {R"({"col":"big","op":"eq","val":9007199254740992})", {}},
      {R"({"op":"eq","val":1})", {"1", "2", "3", "4", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    Reply r = Get(base_ + "?where=" + Enc(c.where));
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_THAT(r.Column("id"), ElementsAreArray(c.ids));
    // The total equals the number of ids because five rows at most fit well within the default
    // page of 100.
    EXPECT_EQ(r.PageInfo("totalRows"), static_cast<int64_t>(c.ids.size()));
  }
}

// The filter leaves rows 1, 2, 3 and 5. Their qty adds up to 5 + 12 + 7 + 12 = 36, the highest
// price is 3 with the NULL passed over, and the average rank is (2 + 1 + 2 + 1) / 4 = 1.5.
TEST_P(RecordListTest, GroupCountsAndSummaries) {
  Reply r =
      Get(base_ + "?group_by=rnk&where=" + Enc(R"({"col":"id","op":"neq","val":4})") + "&summary=" +
          Enc(R"({"qty":"SUM","price":"MAX","name":"SUM","id":"COUNT","rnk":"AVG"})"));
  ASSERT_EQ(r.status, 200) << r.raw.body;
  // Without a sort the grouping column leads and the key breaks ties: rank 1 holds 2 and 5, rank 2
  // holds 1 and 3.
  EXPECT_THAT(r.Column("id"), ElementsAre("2", "5", "1", "3"));
  // Collected as text in a set, so the order of the groups is left open.
  std::set<std::string> groups;
  for (const auto& g : r.Obj().at("groupCounts").as_array()) {
    groups.insert(json::Write(g));
  }
  EXPECT_THAT(groups, ::testing::UnorderedElementsAre(R"({"count":2,"values":[1]})",
                                                      R"({"count":2,"values":[2]})"));
  const json::Object& s = r.Obj().at("summary").as_object();
  EXPECT_EQ(Reply::Printed(s.at("qty")), "36");
  EXPECT_EQ(Reply::Printed(s.at("price")), "3");
  EXPECT_TRUE(s.at("name").is_null());  // SUM over text
  EXPECT_EQ(Reply::Printed(s.at("id")), "4");
  // Only the start is compared, because engines print an average with different numbers of
  // decimals.
  EXPECT_THAT(Reply::Printed(s.at("rnk")), StartsWith("1.5"));

  Reply plain = Get(base_);
  // The two absent parts differ in shape: no grouping gives null, while no summary gives an empty
  // object.
  EXPECT_TRUE(plain.Obj().at("groupCounts").is_null());
  EXPECT_TRUE(plain.Obj().at("summary").as_object().empty());
  // The keys of the answer and of each record come in ascending byte order.
  EXPECT_THAT(plain.raw.body, StartsWith(R"({"groupCounts":null,"pageInfo":{"hasMore":false,)"
                                         R"("limit":100,"offset":0,"totalRows":5},"records":)"
                                         R"([{"big":9007199254740993,"id":1,"name":"apple",)"
                                         R"("parent_id":null,"price":1.5,"qty":5,"rnk":2},)"));
}

TEST_P(RecordListTest, DisplayNamesAndFields) {
  metastore::MetaRepo meta(db_);
  // Taken before the display name is set; the map is looked up by database column name here and in
  // the other tests.
  auto cols = Columns(table_);
  OX_ASSERT_OK(meta.SetColumnDisplayName(ctx_, cols["qty"].id, std::string("Menge")));
  // (Engines disagree where NULL sorts, so the filter keeps it out.)
  Reply r = Get(base_ + "?sort=-Menge,id&fields=" + Enc("Menge,name,Menge,") +
                "&limit=2&where=" + Enc(R"({"col":"Menge","op":"is_not_null"})"));
  ASSERT_EQ(r.status, 200) << r.raw.body;
  // Rows 2 and 5 share the highest qty, 12, and id settles the tie although it is not among the
  // fields. "Menge" was asked for twice, with a trailing comma, and still appears once.
  ASSERT_EQ(r.Records().size(), 2u);
  EXPECT_EQ(json::Write(r.Records()[0]), R"({"Menge":12,"name":"banana"})");
  EXPECT_EQ(json::Write(r.Records()[1]), R"({"Menge":12,"name":"Elder"})");
  // The database name is no longer a name of the column.
  Reply old = Get(base_ + "?sort=qty");
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(old.Message(), "unknown sort column: \"qty\"");

  // The single read renames as well: row 3 has qty 7, found only under the display name.
  Reply one = Get(base_ + "/3");
  ASSERT_EQ(one.status, 200) << one.raw.body;
  EXPECT_EQ(one.Obj().at("Menge").as_int64(), 7);
  EXPECT_FALSE(one.Obj().contains("qty"));
  // Asks for a stored column only, so GetRecord reads just that one and the answer holds nothing
  // else, not even the key.
  Reply narrow = Get(base_ + "/3?fields=name");
  EXPECT_EQ(json::Write(narrow.body), R"({"name":"cherry"})");
  Reply missing = Get(base_ + "/99");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Message(), "record not found");
}

TEST_P(RecordListTest, SavedViewDefaults) {
  metastore::ViewRepo views(db_);
  metastore::View v;
  v.meta_table_id = table_;
  v.name = "by rank";
  // The flag means descending: rank 3 comes first, then rank 2, then rank 1, with id ascending
  // inside a rank. Row 4, the only one of rank 3, has no qty and is filtered out, so the first
  // page of two is 1 and 3, out of 4 rows in total.
  v.sorts = std::vector<query::SortSpec>{{"rnk", true}, {"id", false}};
  v.page_size = 2;
  v.filters = query::Leaf("qty", query::FilterOp::kIsNotNull);
  auto stored = views.Create(ctx_, v);
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  Reply r = Get(base_ + "?view=" + stored->id);
  ASSERT_EQ(r.status, 200) << r.raw.body;
  EXPECT_THAT(r.Column("id"), ElementsAre("1", "3"));
  EXPECT_EQ(r.PageInfo("totalRows"), 4);
  EXPECT_EQ(r.PageInfo("limit"), 2);
  // A given but empty sort clears the view's order; the key order remains.
  Reply cleared = Get(base_ + "?view=" + stored->id + "&sort=&where=");
  // The empty "where" drops the view's filter too, so all 5 rows count again. The page size was
  // not overridden and still limits the page to two rows.
  EXPECT_THAT(cleared.Column("id"), ElementsAre("1", "2"));
  EXPECT_EQ(cleared.PageInfo("totalRows"), 5);

  // A stored page size below 1 counts as none.
  v.name = "empty pages";
  v.page_size = 0;
  auto zero = views.Create(ctx_, v);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(Get(base_ + "?view=" + zero->id).PageInfo("limit"), 100);

  // Still carries the filter and sorts on columns of "items", so the table it belongs to is the
  // one thing that can make the request fail.
  metastore::View other = v;
  other.name = "elsewhere";
  other.meta_table_id = ids_["other"];
  auto foreign = views.Create(ctx_, other);
  ASSERT_TRUE(foreign.ok()) << foreign.status().message();
  Reply mismatch = Get(base_ + "?view=" + foreign->id);
  EXPECT_EQ(mismatch.status, 400) << mismatch.raw.body;
  EXPECT_EQ(mismatch.Code(), "view_mismatch");
}

// The database drops "price" and renames "qty" behind a saved view's back;
// after the next sync the view lists without them, and its next save stores it
// without them.
TEST_P(RecordListTest, SavedViewNamingColumnsTheDatabaseDropped) {
  // Read before the columns change, because the view refers to columns by id in its column list
  // and "price" has no entry to look up afterwards.
  auto cols = Columns(table_);
  metastore::ViewRepo views(db_);
  metastore::View v;
  v.meta_table_id = table_;
  v.name = "stale";
  // Mixes conditions that survive with ones that do not. The inner "or" names only price and qty,
  // so it loses both its branches and must vanish as a whole; left behind empty, it could change
  // which rows match.
  auto filter = query::FilterNode::UnmarshalJSON(
      R"({"and":[{"col":"qty","op":"is_not_null"},{"col":"rnk","op":"lte","val":2},)"
      R"({"or":[{"col":"price","op":"gt","val":1},{"col":"qty","op":"eq","val":5}]}]})");
  ASSERT_TRUE(filter.ok()) << filter.status().message();
  v.filters = *filter;
  // The surviving column stands between two lost ones here, and the grouping names a lost column
  // only, so both partial and complete removal are covered.
  v.sorts = std::vector<query::SortSpec>{{"price", true}, {"rnk", false}, {"qty", false}};
  v.group_by = std::vector<std::string>{"qty"};
  v.summaries = std::map<std::string, std::string>{{"price", "SUM"}, {"rnk", "MAX"}};
  v.columns = std::vector<metastore::ViewColumn>{{cols["price"].id, false}, {cols["rnk"].id, true}};
  auto stored = views.Create(ctx_, v);
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  // Kept in the form the repository gives back, to show later that reading a stale view does not
  // rewrite it.
  const std::string stored_filter = Must(views.Get(ctx_, stored->id)).filters.MarshalJSON();

  UserExec("ALTER TABLE " + Q("items") + " DROP COLUMN price");
  // A rename counts as a loss for the view: what it says about qty does not move over to "amount".
  UserExec("ALTER TABLE " + Q("items") + " RENAME COLUMN qty TO amount");
  Sync();

  // Only rnk <= 2 is left of the filter, rnk then the key of the order.
  Reply r = Get(base_ + "?view=" + stored->id);
  ASSERT_EQ(r.status, 200) << r.raw.body;
  // Ranks up to 2 leave rows 1, 2, 3 and 5; rank 1 gives 2 and 5, rank 2 gives 1 and 3. The
  // highest rank among them is 2, and with qty gone there is no grouping left to count.
  EXPECT_THAT(r.Column("id"), ElementsAre("2", "5", "1", "3"));
  EXPECT_EQ(r.PageInfo("totalRows"), 4);
  EXPECT_EQ(json::Write(r.Obj().at("groupCounts")), "null");
  EXPECT_EQ(json::Write(r.Obj().at("summary")), R"({"rnk":2})");
  // The export follows the same plan.
  Reply csv = Get(base_ + "/export?view=" + stored->id);
  EXPECT_EQ(csv.status, 200) << csv.raw.body;

  const std::string list = "/api/v1/tables/" + table_ + "/views";
  // Finds the view by id in the table's view list. If it is missing, the test is marked as failed
  // and an empty object is returned, so the comparisons that follow still run.
  auto listed_view = [&]() -> json::Object {
    Reply l = Get(list);
    EXPECT_EQ(l.status, 200) << l.raw.body;
    for (const auto& e : l.Obj().at("views").as_array()) {
      if (e.as_object().at("id") == json::Value(stored->id)) return e.as_object();
    }
    ADD_FAILURE() << "view not listed: " << l.raw.body;
    return {};
  };
  // The expected text is shared by the list answer and the stored view after saving, which ties
  // both to the same cleaned definition.
  const std::string clean_filter = R"({"and":[{"col":"rnk","op":"lte","val":2}]})";
  const std::string clean_columns = R"([{"column_id":")" + cols["rnk"].id + R"(","visible":true}])";
  json::Object answer = listed_view();
  EXPECT_EQ(json::Write(answer["filters"]), clean_filter);
  EXPECT_EQ(json::Write(answer["sorts"]), R"([{"col":"rnk","desc":false}])");
  EXPECT_EQ(json::Write(answer["group_by"]), "[]");
  EXPECT_EQ(json::Write(answer["summaries"]), R"({"rnk":"MAX"})");
  EXPECT_EQ(json::Write(answer["columns"]), clean_columns);
  // Until it is saved the stored definition is as it was.
  EXPECT_EQ(Must(views.Get(ctx_, stored->id)).filters.MarshalJSON(), stored_filter);

  // What a change itself names is still checked as given.
  Reply refused =
      Call("PATCH", "/api/v1/views/" + stored->id, R"({"group_by":["price"]})", admin_token_);
  EXPECT_EQ(refused.status, 400) << refused.raw.body;
  EXPECT_EQ(refused.Code(), "invalid_view");
  // Changes nothing but the name, and yet the filter, sorts, grouping, summaries and columns are
  // all stored in cleaned form.
  Reply saved = Call("PATCH", "/api/v1/views/" + stored->id, R"({"name":"kept"})", admin_token_);
  ASSERT_EQ(saved.status, 200) << saved.raw.body;
  metastore::View clean = Must(views.Get(ctx_, stored->id));
  EXPECT_EQ(clean.name, "kept");
  EXPECT_EQ(clean.filters.MarshalJSON(), clean_filter);
  EXPECT_EQ(clean.sorts, (std::vector<query::SortSpec>{{"rnk", false}}));
  EXPECT_EQ(clean.group_by, std::vector<std::string>{});
  EXPECT_EQ(clean.summaries, (std::map<std::string, std::string>{{"rnk", "MAX"}}));
  EXPECT_EQ(clean.columns, (std::vector<metastore::ViewColumn>{{cols["rnk"].id, true}}));
  // Cleaning must not alter the result: the page is the one the stale definition gave.
  EXPECT_EQ(Get(base_ + "?view=" + stored->id).Column("id"), r.Column("id"));
}

// A saved view whose stored text names an operator or an aggregate outside
// the known ones (written past the view checks) answers the clear error of
// that name instead of a page; a summary sent with the request replaces the
// stored one.
TEST_P(RecordListTest, SavedViewWithUnknownStoredNamesFailsClearly) {
  metastore::ViewRepo views(db_);
  metastore::View v;
  v.meta_table_id = table_;
  v.name = "odd filter";
  // Stored with a known operator first, since FilterOp has no value for the odd one; the UPDATE
  // below then replaces the text in the metadata database.
  v.filters = query::Leaf("qty", query::FilterOp::kEq, 5);
  const metastore::View odd_filter = Must(views.Create(ctx_, v));
  v.name = "odd summary";
  // Resets the filter carried over from the first view, so that the second one can fail only
  // through its summary, whose function name is a plain string.
  v.filters = query::FilterNode{};
  v.summaries = std::map<std::string, std::string>{{"qty", "MEDIAN"}};
  const metastore::View odd_summary = Must(views.Create(ctx_, v));
  OX_ASSERT_OK(
      db_->Exec(ctx_, "UPDATE meta_views SET filters = ? WHERE id = ?",
                {std::string(R"({"col":"qty","op":"between","val":[1,9]})"), odd_filter.id})
          .status());
  struct Case {
    std::string name, query;
    int status;
    std::string code, message;  // the message is contained in the answer's
  };
  // The same unknown operator sent in a request is a 400, but here the caller did nothing wrong,
  // so the stored operator gives 500 and the stored aggregate 502. In the last case the request's
  // MAX replaces MEDIAN, and the highest qty is 12.
  const Case cases[] = {
      {"stored operator", "?view=" + odd_filter.id, 500, "query_build_failed",
       "unsupported filter operator: \"between\""},
      {"stored aggregate", "?view=" + odd_summary.id, 502, "summary_failed",
       "summary of qty: unsupported aggregate function: \"MEDIAN\""},
      {"stored aggregate replaced",
       "?view=" + odd_summary.id + "&summary=" + Enc(R"({"qty":"MAX"})"), 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Get(base_ + c.query);
    ASSERT_EQ(r.status, c.status) << r.raw.body;
    if (c.status == 200) {
      EXPECT_EQ(json::Write(r.Obj().at("summary")), R"({"qty":12})");
      continue;
    }
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_THAT(r.Message(), HasSubstr(c.message));
  }
}

TEST_P(RecordListTest, Permissions) {
  metastore::TablePermissionRepo perms(db_);
  struct Case {
    std::string name;
    std::string method, target, body;
    std::string token;
    int status;
    std::string code;
  };
  // Row 1 serves as the target of the writes; each of them is refused, so it stays as it is.
  const std::string one = base_ + "/1";
  // These must run while the table is not yet public. A known user without the right gets 403, a
  // caller without a token 401.
  std::vector<Case> cases = {
      {"viewer reads", "GET", base_, "", viewer_token_, 200, ""},
      {"viewer reads one", "GET", one, "", viewer_token_, 200, ""},
      {"viewer cannot write", "PATCH", one, R"({"name":"x"})", viewer_token_, 403, "forbidden"},
      {"anonymous without public read", "GET", base_, "", "", 401, "not_authenticated"},
      {"anonymous write", "POST", base_, R"({"name":"x"})", "", 401, "not_authenticated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call(c.method, c.target, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    if (!c.code.empty()) {
      EXPECT_EQ(r.Code(), c.code);
    }
  }
  // Public reading opens the list and the export to callers without a token, but not the DELETE
  // that follows.
  OX_ASSERT_OK(metastore::MetaRepo(db_).SetTablePublicRead(ctx_, table_, true));
  Reply anon = Call("GET", base_ + "?limit=1", "", "");
  EXPECT_EQ(anon.status, 200) << anon.raw.body;
  EXPECT_THAT(anon.Column("id"), ElementsAre("1"));
  EXPECT_EQ(Call("GET", base_ + "/export", "", "").status, 200);
  EXPECT_EQ(Call("DELETE", one, "", "").status, 401);

  // An explicit "none" outweighs both the viewer's role and the public reading that is still
  // switched on. The answer is 404, as for an unknown table, so it does not reveal that the table
  // exists.
  OX_ASSERT_OK(perms.Set(ctx_, NewUUID(), viewer_.id, table_, "none", NowText()));
  Reply denied = Call("GET", base_, "", viewer_token_);
  EXPECT_EQ(denied.status, 404);
  EXPECT_EQ(denied.Message(), "table not found");
}

TEST_P(RecordListTest, CSVExportPagesInKeyOrder) {
  // More rows than one export page, inserted in an order unlike the key's.
  std::string values;
  for (int i = 0; i < 2600; ++i) {
    // 7919 shares no factor with 2600, so the remainders run through 0 to 2599 once each and the
    // ids through 10 to 2609, clear of the fixture's 1 to 5. The first three are 10, 129 and 248.
    int id = 10 + (i * 7919) % 2600;
    if (!values.empty()) values += ",";
    values += fmt::format("({}, 'n{}', {}, {})", id, id, i % 3, (i % 2) + 1);
  }
  UserExec("INSERT INTO " + Q("items") + " (id, name, qty, rnk) VALUES " + values);
  Reply r = Get(base_ + "/export?sort=rnk");
  ASSERT_EQ(r.status, 200) << r.raw.body.substr(0, 200);
  EXPECT_EQ(r.raw.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.raw.Header("Content-Disposition"), "attachment; filename=\"" + T("items") + ".csv\"");
  // The body opens with the three bytes of a UTF-8 byte order mark, which substr(3) cuts off
  // before the lines are split.
  ASSERT_THAT(r.raw.body, StartsWith("\xEF\xBB\xBFid,name,qty,rnk,price,big,parent_id\n"));
  std::vector<std::string> lines = Split(r.raw.body.substr(3), '\n');
  // The last line ends in a newline too, so splitting leaves one empty piece, which is removed
  // before counting.
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  // One header, 5 fixture rows and 2600 inserted ones.
  ASSERT_EQ(lines.size(), 2606u);
  // Sorted by rank, ties by key: every row exactly once, in that order.
  std::vector<std::pair<int, int64_t>> seen;
  std::set<int64_t> ids;
  for (size_t i = 1; i < lines.size(); ++i) {
    // Splitting at bare commas is enough because no value in these rows contains a comma or a
    // quote.
    std::vector<std::string> f = Split(lines[i], ',');
    ASSERT_GE(f.size(), 4u) << lines[i];
    // Rank first and id second, so comparing pairs gives exactly the expected export order. A row
    // repeated at a page boundary could still look sorted, which is why the distinct ids are
    // counted as well.
    seen.emplace_back(std::stoi(f[3]), std::stoll(f[0]));
    ids.insert(std::stoll(f[0]));
  }
  EXPECT_EQ(ids.size(), 2605u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Row 2 has the lowest id of rank 1 and so leads the export.
  EXPECT_EQ(lines[1], "2,banana,12,1,0.25,2,1");

  // A bad filter has to be found before the CSV starts, while the status and a JSON error can
  // still be sent.
  Reply bad = Get(base_ + "/export?where=" + Enc(R"({"col":"nope","op":"eq"})"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Code(), "invalid_where");
}

// Formula columns through the server's own evaluator: filters and sorts on
// them take the in-memory path and see the values the formulas give.
TEST_P(RecordListTest, FormulaColumnsThroughTheEvaluator) {
  metastore::MetaRepo meta(db_);
  metastore::FormulaDefRepo formulas(db_);
  auto cols = Columns(table_);
  // A formula column exists only in the metadata: a column entry of kind kFormula, plus a
  // definition that points to it and lists the ids of the columns its expression reads.
  auto add = [&](const std::string& name, const std::string& ui_type, const std::string& expr,
                 std::vector<std::string> refs) {
    metastore::MetaColumn c;
    c.id = NewUUID();
    c.meta_table_id = table_;
    c.column_name = name;
    c.db_data_type = "virtual";
    c.ui_type = schema::ColumnUIType::FromText(ui_type);
    c.field_kind = metastore::FieldKind::kFormula;
    c.is_nullable = true;
    c.ordinal_position = c.display_position = 20 + static_cast<int64_t>(cols.size());
    OX_ASSERT_OK(meta.CreateComputedColumn(ctx_, c));
    OX_ASSERT_OK(formulas.Create(ctx_, metastore::FormulaDef{.id = NewUUID(),
                                                             .meta_column_id = c.id,
                                                             .column_name = name,
                                                             .expression = expr,
                                                             .referenced_meta_column_ids = refs}));
  };
  // The scores are 52, 121, 72, none and 121 for rows 1 to 5; row 4 has no qty, and NULL carries
  // through the arithmetic.
  add("score", "number", "qty * 10 + rnk", {cols["qty"].id, cols["rnk"].id});
  add("shout", "text", "upper(name)", {cols["name"].id});

  struct Case {
    std::string query;
    std::vector<std::string> ids;
    int64_t total;
  };
  // Scores above 60 in descending order give 2 and 5, tied at 121, then 3 with 72. For shout,
  // descending order is ELDER, DATE, CHERRY, BANANA, APPLE, so skipping one and taking two gives
  // rows 4 and 3, while the total stays 5.
  for (const Case& c : std::vector<Case>{
           {"sort=-score&where=" + Enc(R"({"col":"score","op":"gt","val":60})"),
            {"2", "5", "3"},
            3},
           {"sort=score&where=" + Enc(R"({"col":"score","op":"is_not_null"})"),
            {"1", "3", "2", "5"},
            4},
           {"where=" + Enc(R"({"col":"score","op":"is_null"})"), {"4"}, 1},
           {"where=" + Enc(R"({"col":"shout","op":"eq","val":"ELDER"})"), {"5"}, 1},
           {"sort=-shout&limit=2&offset=1", {"4", "3"}, 5},
       }) {
    SCOPED_TRACE(c.query);
    Reply r = Get(base_ + "?" + c.query);
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_THAT(r.Column("id"), ElementsAreArray(c.ids));
    EXPECT_EQ(r.PageInfo("totalRows"), c.total);
  }
  // Sorts by id without returning it, and returns formulas without the columns they are computed
  // from.
  Reply narrow = Get(base_ + "?sort=-score,id&limit=2&fields=score,shout");
  ASSERT_EQ(narrow.status, 200) << narrow.raw.body;
  EXPECT_EQ(json::Write(narrow.Obj().at("records")),
            R"([{"score":121,"shout":"BANANA"},{"score":121,"shout":"ELDER"}])");
  Reply one = Get(base_ + "/3");
  // The single read computes as well: 7 * 10 + 2.
  EXPECT_EQ(one.Obj().at("score").as_int64(), 72);

  // A changed definition gives its new values on the next request.
  OX_ASSERT_OK(formulas.UpdateExpression(ctx_, Columns(table_)["shout"].id, "lower(name)",
                                         std::vector<std::string>{cols["name"].id}));
  // Asks for a formula alone, so GetRecord must still read name from the row to compute it.
  Reply changed = Get(base_ + "/5?fields=shout");
  EXPECT_EQ(Printed(changed.Obj(), "shout"), "elder");

  // Summaries over formulas compute every kept row; a formula column whose
  // definition is gone has no values to sum, which is a failure, not a null.
  const std::string summary = "&summary=" + Enc(R"({"score":"SUM"})");
  // The score is not among the fields but is needed for the summary: 52 + 121 + 72 + 121 = 366,
  // with row 4 passed over.
  Reply summed = Get(base_ + "?fields=id" + summary);
  ASSERT_EQ(summed.status, 200) << summed.raw.body;
  EXPECT_EQ(Reply::Printed(summed.Obj().at("summary").at("score")), "366");
  // Removes the definition and leaves the column entry, so "score" is still a known name and the
  // request gets past the parameter checks.
  EXPECT_EQ(MetaDb("DELETE FROM formula_defs WHERE meta_column_id = '" +
                   Columns(table_)["score"].id + "'"),
            "");
  Reply missing = Get(base_ + "?fields=id" + summary);
  EXPECT_EQ(missing.status, 502) << missing.raw.body;
  EXPECT_EQ(missing.Code(), "summary_failed");
  EXPECT_EQ(missing.Message(), "summary of score: the column's definition is missing");
}

// What the table endpoints change shows in the record answers at once:
// display names replace column names, a display column gives foreign keys
// their labels, and an added and dropped foreign-key column brings and takes
// its "_fk_display".
TEST_P(RecordListTest, AnswersFollowTheTableEndpoints) {
  auto cols = Columns(table_);
  // Every change goes through the HTTP endpoints, not the repositories, so that the test covers
  // what the server itself does after a change.
  auto put = [&](const std::string& path, const std::string& body) {
    Reply r = Call("PUT", "/api/v1/tables/" + path, body, admin_token_);
    EXPECT_EQ(r.status, 204) << path << ": " << r.raw.body;
  };
  auto record = [&](const std::string& table, const std::string& id) {
    Reply r = Get("/api/v1/tables/" + table + "/records/" + id);
    EXPECT_EQ(r.status, 200) << r.raw.body;
    return r.Obj();
  };
  // Row 2 has parent 1, but as long as "items" has no display column there is nothing to label it
  // with.
  json::Object before = record(table_, "2");
  EXPECT_FALSE(before.contains("_fk_display")) << json::Write(before);
  EXPECT_TRUE(before.contains("qty"));

  // "items" is its own target table, so this one setting gives its parent_id a label.
  put(table_ + "/display-column", json::Write(json::Object{{"column_id", cols["name"].id}}));
  put(table_ + "/columns/" + cols["qty"].id + "/display-name", R"({"display_name":"Menge"})");
  put(table_ + "/columns/" + cols["parent_id"].id + "/display-name",
      R"({"display_name":"Eltern"})");
  json::Object shaped = record(table_, "2");
  // The label is filed under the foreign key's display name, and the key value itself stays in the
  // record next to it.
  EXPECT_EQ(json::Write(shaped.at("_fk_display")), R"({"Eltern":"apple"})");
  EXPECT_EQ(shaped.at("Menge").as_int64(), 12);
  EXPECT_EQ(shaped.at("Eltern").as_int64(), 1);
  EXPECT_FALSE(shaped.contains("qty") || shaped.contains("parent_id"));
  // A filter on the foreign key now matches its label.
  Reply listed =
      Get(base_ + "?sort=Menge&where=" + Enc(R"({"col":"Eltern","op":"eq","val":"apple"})"));
  ASSERT_EQ(listed.status, 200) << listed.raw.body;
  // Rows 2 and 3 both have apple as parent; ordered by qty, 7 comes before 12.
  EXPECT_THAT(listed.Column("id"), ElementsAre("3", "2"));
  EXPECT_THAT(listed.Column("_fk_display"),
              ElementsAre(R"({"Eltern":"apple"})", R"({"Eltern":"apple"})"));

  // A foreign-key column added to another table through the endpoint.
  const std::string other = ids_["other"];
  Reply fk =
      Call("POST", "/api/v1/tables/" + other + "/columns/foreign-key",
           json::Write(json::Object{
               {"name", "item"}, {"target_table_id", table_}, {"target_column_id", cols["id"].id}}),
           admin_token_);
  ASSERT_EQ(fk.status, 201) << fk.raw.body;
  // Works without a sync in between, because the endpoint has added the column to the user's table
  // and to the metadata alike.
  UserExec("INSERT INTO " + Q("other") + " (id, item) VALUES (1, 3)");
  EXPECT_EQ(json::Write(record(other, "1").at("_fk_display")), R"({"item":"cherry"})");
  // The id of "item" was given out by the endpoint, so the columns of "other" are read afresh.
  Reply drop = Call("DELETE", "/api/v1/tables/" + other + "/columns/" + Columns(other)["item"].id,
                    "", admin_token_);
  ASSERT_EQ(drop.status, 204) << drop.raw.body;
  EXPECT_EQ(json::Write(record(other, "1")), R"({"id":1})");

  // Without a display column the labels are gone again.
  put(table_ + "/display-column", R"({"column_id":null})");
  EXPECT_FALSE(record(table_, "2").contains("_fk_display"));
}

// Every record route, read or write, answers a data source it cannot reach
// before any step of its own.
TEST_P(RecordListTest, UnreachableDataSource) {
  struct Route {
    std::string method, path, body;
  };
  // The link routes name a column that does not exist. If they looked at it before opening the
  // data source, they would answer with a different error, so they prove the order.
  const std::vector<Route> routes = {
      {"GET", base_, ""},
      {"GET", base_ + "/1", ""},
      {"GET", base_ + "/export", ""},
      {"POST", base_, R"({"name":"fig","rnk":1})"},
      {"PATCH", base_ + "/1", R"({"name":"fig"})"},
      {"DELETE", base_ + "/1", ""},
      {"POST", base_ + "/1/links/no-column", R"({"target_id":2})"},
      {"DELETE", base_ + "/1/links/no-column/2", ""},
  };
  struct Case {
    std::string name;
    std::vector<std::string> arrange;  // statements on the metadata database
    int status;
    std::string code, message_prefix;
  };
  // The cases build on each other, as nothing is restored in between. The second still has the
  // broken password, but its table points to no data source at all, which is noticed before a
  // password is needed. Foreign keys are switched off first so that the metadata database accepts
  // the dangling id.
  const std::vector<Case> cases = {
      {"password that does not decrypt",
       {"UPDATE data_sources SET encrypted_password = 'not sealed' WHERE id = '" + ds_id_ + "'"},
       502,
       "connection_failed",
       "decrypt password: "},
      {"data source record gone",
       {"PRAGMA foreign_keys = OFF",
        "UPDATE meta_tables SET data_source_id = 'gone' WHERE id = '" + table_ + "'"},
       500,
       "inconsistent_state",
       "table references a missing data source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& sql : c.arrange) ASSERT_EQ(MetaDb(sql), "");
    for (const Route& r : routes) {
      SCOPED_TRACE(r.method + " " + r.path);
      Reply got = Call(r.method, r.path, r.body, admin_token_);
      // These checks do not stop the loop, so one run shows every route that answers differently.
      EXPECT_EQ(got.status, c.status) << got.raw.body;
      EXPECT_EQ(got.Code(), c.code);
      EXPECT_THAT(got.Message(), StartsWith(c.message_prefix));
    }
  }
}

// The parameter is also the suffix of the test name, which allows one engine to be picked by
// filter, for example Databases/RecordListTest.Parameters/sqlite.
INSTANTIATE_TEST_SUITE_P(Databases, RecordListTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing
