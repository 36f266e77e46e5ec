// Date ranges given as "YYYY-MM-DD" text, as the calendar view reads the weeks
// it shows, over DATE and date-time columns of every database: the bound text
// compares as a date, and a time on the first day counts as that day.
#include <gtest/gtest.h>

#include "query/printed_key.h"
#include "query/read_statements.h"
#include "query/write_statements.h"
#include "testing/query_databases.h"

namespace oxvane::query {
namespace {

class DateFilterExecTest : public testdb::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    events_ = Table("events");
    const std::string ts = dialect_.name == "postgres" ? "TIMESTAMP" : "DATETIME";
    Exec("CREATE TABLE " + QuoteQualified(dialect_, schema_, events_) + " (id " + IntType() +
         " PRIMARY KEY, day DATE, starts " + ts + ", ends " + ts + ")");
    const char* rows[][4] = {
        {"1", "2026-11-28", "2026-11-28T23:30:00", "2026-11-28T23:45:00"},
        {"2", "2026-11-29", "2026-11-29T00:00:00", "2026-11-29T01:00:00"},
        {"3", "2027-01-04", "2027-01-04T23:59:59", "2027-01-05T00:30:00"},
        {"4", "2027-01-05", "2027-01-05T00:00:00", "2027-01-06T00:00:00"},
        // Begins before the range and ends inside it.
        {"5", "2026-11-01", "2026-11-01T09:00:00", "2026-12-01T17:00:00"},
    };
    for (const auto& r : rows) {
      Statement st = BuildBulkInsert(dialect_, schema_, events_,
                                     {{"id", int64_t{std::stoi(r[0])}},
                                      {"day", std::string(r[1])},
                                      {"starts", std::string(r[2])},
                                      {"ends", std::string(r[3])}});
      Exec(st.sql, st.args);
    }
  }

  std::vector<std::string> Ids(std::string_view where) {
    auto tree = FilterNode::UnmarshalJSON(where);
    EXPECT_TRUE(tree.ok()) << tree.status().message();
    if (!tree.ok()) return {};
    auto st =
        BuildSelectRecords(dialect_, schema_, events_, {"id"}, *tree, {{"id", false}}, 100, 0);
    EXPECT_TRUE(st.ok()) << st.status().message();
    if (!st.ok()) return {};
    auto rs = db_->Query(ctx_, st->sql, st->args);
    EXPECT_TRUE(rs.ok()) << st->sql << ": " << rs.status().message();
    std::vector<std::string> out;
    if (rs.ok()) {
      for (const auto& row : rs->rows) out.push_back(PrintedKey(row[0]));
    }
    return out;
  }

  std::string events_;
};

TEST_P(DateFilterExecTest, TextDatesBoundAgainstDateAndTimeColumns) {
  struct Case {
    std::string where;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"and":[{"col":"day","op":"gte","val":"2026-11-29"},{"col":"day","op":"lt","val":"2027-01-05"}]})",
       {"2", "3"}},
      {R"({"and":[{"col":"starts","op":"gte","val":"2026-11-29"},{"col":"starts","op":"lt","val":"2027-01-05"}]})",
       {"2", "3"}},
      // Starts in the range, or starts before its end and ends in or after its first day.
      {R"({"or":[{"and":[{"col":"starts","op":"gte","val":"2026-11-29"},{"col":"starts","op":"lt","val":"2027-01-05"}]},
                 {"and":[{"col":"starts","op":"lt","val":"2027-01-05"},{"col":"ends","op":"gte","val":"2026-11-29"}]}]})",
       {"2", "3", "5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(Ids(c.where), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, DateFilterExecTest,
                         ::testing::Values("sqlite", "postgres", "mysql"), testdb::ParamName);

}  // namespace
}  // namespace oxvane::query
