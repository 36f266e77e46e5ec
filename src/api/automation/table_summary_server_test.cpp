// The shipped "table-summary" endpoint module, assembled from the repository's
// modules/endpoints and loaded by the built server: over loopback it counts a
// table's rows and values as the caller may read them, page by page.

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/records_fixture.h"

namespace oxvane::handlers::records_testing {
namespace {

class TableSummaryServerTest : public RecordsServerTest {
 protected:
  void Configure(config::ServerConfig& cfg) override {
    const char* root = std::getenv("OXVANE_SOURCE_DIR");
    ASSERT_NE(root, nullptr) << "OXVANE_SOURCE_DIR is not set";
    cfg.endpoint_modules_dir = std::string(root) + "/modules/endpoints";
  }

  // A table of `rows` rows whose "note" holds a value on every third row.
  std::string MakeTable(std::string_view base, int rows) {
    std::string key = "INTEGER PRIMARY KEY", text = "TEXT";
    if (type_ == "mysql") text = "VARCHAR(200)";
    if (type_ == "postgres") key = "BIGINT PRIMARY KEY";
    if (type_ == "mysql") key = "BIGINT PRIMARY KEY";
    UserExec("CREATE TABLE " + Q(base) + " (id " + key + ", name " + text + " NOT NULL, note " +
             text + ")");
    Created(base);
    std::string values;
    for (int i = 1; i <= rows; ++i) {
      if (!values.empty()) values += ",";
      values += fmt::format("({},'n{}',{})", i, i, i % 3 == 0 ? fmt::format("'x{}'", i) : "NULL");
    }
    if (rows > 0) UserExec("INSERT INTO " + Q(base) + " (id, name, note) VALUES " + values);
    return Sync()[std::string(base)];
  }

  Reply Summary(const std::string& table_id, const std::string& token) {
    return Call("GET", "/api/v1/endpoint-modules/table-summary/" + table_id, "", token);
  }
};

TEST_P(TableSummaryServerTest, CountsRowsAndValuesPerColumn) {
  const std::string id = MakeTable("items", 7);
  for (const std::string* token : {&admin_token_, &viewer_token_}) {
    Reply r = Summary(id, *token);
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(r.raw.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.raw.body, fmt::format(R"({{"table_id":"{}","row_count":7,"complete":true,)"
                                      R"("columns":[{{"name":"id","non_null":7}},)"
                                      R"({{"name":"name","non_null":7}},)"
                                      R"({{"name":"note","non_null":2}}]}})",
                                      id));
  }
}

TEST_P(TableSummaryServerTest, ReadsPageByPageUpToItsLimit) {
  struct Case {
    int rows;
    int64_t counted;
    bool complete;
  };
  // A full last page is followed by an empty one; beyond 100,000 rows the
  // count stops and says so.
  const Case cases[] = {{1000, 1000, true}, {2500, 2500, true}, {100001, 100000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    const std::string id = MakeTable("many" + std::to_string(c.rows), c.rows);
    Reply r = Summary(id, admin_token_);
    ASSERT_EQ(r.status, 200) << r.raw.body.substr(0, 500);
    EXPECT_EQ(r.Obj().at("row_count").as_int64(), c.counted);
    EXPECT_EQ(r.Obj().at("complete").as_bool(), c.complete);
    const json::Array& cols = r.Obj().at("columns").as_array();
    ASSERT_EQ(cols.size(), 3u);
    EXPECT_EQ(cols[0].at("non_null").as_int64(), c.counted);
    // Which rows the last page held is the database's choice, so the notes
    // of an incomplete count are not pinned.
    if (c.complete) {
      EXPECT_EQ(cols[2].at("non_null").as_int64(), c.rows / 3);
    }
  }
}

TEST_P(TableSummaryServerTest, StopsEarlyOnWideRows) {
  // 10,000 rows of 2,000 characters: beyond the 16 MiB the module reads of
  // the host's answers, so the count stops at a page boundary and says so.
  const std::string text = type_ == "mysql" ? "LONGTEXT" : "TEXT";
  UserExec("CREATE TABLE " + Q("wide") + " (id BIGINT PRIMARY KEY, body " + text + ")");
  Created("wide");
  if (type_ == "postgres") {
    UserExec("INSERT INTO " + Q("wide") +
             " SELECT i, repeat('x', 2000) FROM generate_series(1, 10000) AS s(i)");
  } else {
    // Numbers from four digits: the MariaDB server of the tests caps recursion.
    const std::string repeat = type_ == "sqlite" ? "printf('%.2000c', 'x')" : "REPEAT('x', 2000)";
    UserExec("INSERT INTO " + Q("wide") +
             " WITH d(i) AS (SELECT 0 UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 "
             "UNION ALL SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 "
             "UNION ALL SELECT 8 UNION ALL SELECT 9) "
             "SELECT a.i * 1000 + b.i * 100 + c.i * 10 + e.i + 1, " +
             repeat + " FROM d a, d b, d c, d e");
  }
  Reply r = Summary(Sync()["wide"], admin_token_);
  ASSERT_EQ(r.status, 200) << r.raw.body.substr(0, 500);
  const int64_t counted = r.Obj().at("row_count").as_int64();
  EXPECT_FALSE(r.Obj().at("complete").as_bool()) << counted;
  EXPECT_GT(counted, 7000);
  EXPECT_LT(counted, 10000);
  EXPECT_EQ(counted % 250, 0);
}

TEST_P(TableSummaryServerTest, AnEmptyTableHasNoColumnsToCount) {
  Reply r = Summary(MakeTable("none", 0), admin_token_);
  ASSERT_EQ(r.status, 200) << r.raw.body;
  EXPECT_THAT(r.raw.body, ::testing::EndsWith(R"("row_count":0,"complete":true,"columns":[]})"));
}

TEST_P(TableSummaryServerTest, ColumnNamesAndIDsTravelAsTheyAreEscaped) {
  const std::string id = MakeTable("named", 3);
  const std::string note = Columns(id).at("note").id;
  Reply named = Call("PUT", "/api/v1/tables/" + id + "/columns/" + note + "/display-name",
                     R"({"display_name":"Notiz \"ä\" \\ </script>"})", admin_token_);
  ASSERT_EQ(named.status, 204) << named.raw.body;
  Reply r = Summary(id, admin_token_);
  ASSERT_EQ(r.status, 200) << r.raw.body;
  // Rows come keyed in byte order, so the renamed column leads.
  const json::Array& cols = r.Obj().at("columns").as_array();
  ASSERT_EQ(cols.size(), 3u) << r.raw.body;
  EXPECT_EQ(cols[0].at("name").as_string(), "Notiz \"ä\" \\ </script>");
  EXPECT_EQ(cols[0].at("non_null").as_int64(), 1);
  EXPECT_EQ(cols[1].at("name").as_string(), "id");
}

TEST_P(TableSummaryServerTest, RefusalsComeAsTheAPIsErrors) {
  const std::string id = MakeTable("secret", 2);
  struct Case {
    std::string name;
    std::string table_id;
    std::string token;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"no credentials", id, "", 403, "forbidden",
       "permission denied: insufficient table permission"},
      {"a token that signs nobody in", id, "not-a-token", 403, "forbidden",
       "permission denied: insufficient table permission"},
      {"an unknown table", "no-such-table", admin_token_, 404, "not_found", "table not found"},
      // A quote and a backslash in the path reach the host as one JSON string.
      {"an ID needing escapes", "a%22b%5Cc", admin_token_, 404, "not_found", "table not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Summary(c.table_id, c.token);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    EXPECT_EQ(r.Code(), c.code) << r.raw.body;
    EXPECT_EQ(r.Message(), c.message) << r.raw.body;
  }
  // A column name longer than the module keeps is refused by name, not
  // counted under a cut one. (The API stores no such display name; one
  // stored before names were capped still reaches the module.)
  const std::string note = Columns(id).at("note").id;
  const std::string long_name(3500, 'n');
  OX_ASSERT_OK(
      metastore::MetaRepo(db_).SetColumnDisplayName(ctx_, note, std::string_view(long_name)));
  Reply r = Summary(id, admin_token_);
  EXPECT_EQ(r.status, 502) << r.raw.body;
  EXPECT_EQ(r.Code(), "query_failed");
  EXPECT_EQ(r.Message(), "a column name is too long to summarise");
}

INSTANTIATE_TEST_SUITE_P(Databases, TableSummaryServerTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing
