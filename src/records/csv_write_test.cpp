// CSV cells and columns, write values, and the streaming record writer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "lib/sql/sqlite.h"
#include "metastore/test_meta_db.h"
#include "query/dialect.h"
#include "query/json_value.h"
#include "records/csv.h"
#include "records/record.h"
#include "records/rows.h"
#include "records/write_values.h"
#include "testing/temp_dir.h"

namespace oxvane::records {
namespace {

using ::testing::ElementsAre;

json::Value J(std::string_view text) { return *json::Parse(text); }

TEST(CsvTest, Cells) {
  struct Case {
    std::string value, kind, want;
  };
  for (const Case& c : std::vector<Case>{
           {"null", "", ""},
           {"\"plain\"", "", "plain"},
           {"1000000.0", "", "1e+06"},
           {"42", "", "42"},
           {"true", "", "true"},
           {R"([{"id":1,"label":"Alice"},{"id":2,"label":"Bob"}])", "links", "Alice, Bob"},
           {R"([{"id":1,"label":null}])", "links", ""},
           {R"([{"__pk":1,"qty":2,"name":"A"},{"__pk":2,"name":"B","qty":5}])", "child_records",
            "name: A, qty: 2 | name: B, qty: 5"},
           {R"([{"__pk":1,"name":"A","qty":null}])", "child_records", "name: A, qty: "},
           {R"([{"id":"f","original_filename":"a.png"},{"id":"g","original_filename":"b.pdf"}])",
            "attachment", "a.png, b.pdf"},
           {R"([1,2])", "", "[1,2]"},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(FormatCSVCell(J(c.value), c.kind), c.want);
  }
}

TEST(CsvTest, Quoting) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"a", "a"},
                                         {"a,b", "\"a,b\""},
                                         {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                         {"two\nlines", "\"two\nlines\""},
                                         {"cr\r", "\"cr\r\""},
                                         {" lead", "\" lead\""},
                                         {"\tlead", "\"\tlead\""},
                                         {"\\.", "\"\\.\""},
                                         {"\\.x", "\\.x"},
                                         {"trail ", "trail "}}) {
    std::string out;
    AppendCSVField(&out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(CsvTest, ExportColumns) {
  std::vector<metastore::MetaColumn> cols(4);
  for (int i = 0; i < 4; ++i) cols[i].id = "c" + std::to_string(i);
  auto ids = [](const std::vector<const metastore::MetaColumn*>& v) {
    std::vector<std::string> out;
    for (const auto* c : v) out.push_back(c->id);
    return out;
  };
  EXPECT_THAT(ids(ResolveExportColumns(cols, {})), ElementsAre("c0", "c1", "c2", "c3"));
  EXPECT_THAT(
      ids(ResolveExportColumns(cols, {{"c2", true}, {"c0", false}, {"gone", true}, {"c2", true}})),
      ElementsAre("c2", "c2", "c1", "c3"));
}

TEST(WriteValuesTest, Conversions) {
  EXPECT_EQ(WriteValueOf(J("9007199254740993")), sql::Value(int64_t{9007199254740993}));
  EXPECT_EQ(WriteValueOf(J("3")), sql::Value(int64_t{3}));
  EXPECT_EQ(WriteValueOf(J("2.5")), sql::Value(2.5));
  EXPECT_EQ(WriteValueOf(J("null")), sql::Value(sql::Null{}));
  EXPECT_EQ(WriteValueOf(J(R"({"b":"<x>","a":[1,{"d":1,"c":2}]})")),
            sql::Value(std::string(R"({"a":[1,{"c":2,"d":1}],"b":"\u003cx\u003e"})")));
  struct Case {
    std::string ui, in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"datetime", "2026-03-01T10:00:00+02:00", "2026-03-01T08:00:00"},
           {"date", "2026-03-01T23:30:00.75-01:00", "2026-03-02T00:30:00"},
           {"datetime", "2026-03-01T10:00:00Z", "2026-03-01T10:00:00"},
           {"datetime", "2026-03-01", "2026-03-01"},
           {"datetime", "2026-03-01T10:00:00", "2026-03-01T10:00:00"},
           {"text", "2026-03-01T10:00:00+02:00", "2026-03-01T10:00:00+02:00"},
       }) {
    SCOPED_TRACE(c.ui + " " + c.in);
    EXPECT_EQ(NormalizeDateTimeValue(c.ui, std::string(c.in)), sql::Value(c.want));
  }
  EXPECT_EQ(NormalizeDateTimeValue("date", int64_t{5}), sql::Value(int64_t{5}));
}

TEST(WriteValuesTest, ValidateFields) {
  std::vector<metastore::MetaColumn> cols(3);
  cols[0].column_name = "b";
  cols[1].column_name = "qty";
  cols[1].display_name = "Menge";
  cols[2].column_name = "when";
  cols[2].ui_type = "datetime";
  auto f = ValidateFields(
      J(R"({"when":"2026-01-01T01:00:00+01:00","Menge":2,"b":null})").as_object(), cols);
  ASSERT_TRUE(f.ok()) << f.status().message();
  ASSERT_EQ(f->size(), 3u);
  EXPECT_EQ((*f)[0], (query::FieldValue{"b", sql::Null{}}));
  EXPECT_EQ((*f)[1], (query::FieldValue{"qty", int64_t{2}}));
  EXPECT_EQ((*f)[2], (query::FieldValue{"when", std::string("2026-01-01T00:00:00")}));
  EXPECT_EQ(ValidateFields(J(R"({"qty":1})").as_object(), cols).status().message(),
            "unknown column: \"qty\"");
}

class StreamRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sql::SqliteOptions o;
    o.path = dir_.File("s.db");
    db_ = *sql::OpenSqlite(o);
    OX_ASSERT_OK(db_->ExecScript(ctx_, R"(
      CREATE TABLE t (b TEXT, a INTEGER, c REAL, d BLOB);
      INSERT INTO t VALUES ('x<y', 9007199254740993, 0.1, x'00ff'), (NULL, -1, 1e21, NULL);)"));
  }
  testing::TempDir dir_;
  std::shared_ptr<sql::Db> db_;
  Context ctx_ = Context::Background();
};

// The streamed text equals the canonical writer's output for the same records.
TEST_F(StreamRowsTest, MatchesTheCanonicalWriter) {
  query::Statement stmt{"SELECT b, a, c, d, a FROM t ORDER BY a DESC", {}};
  std::string streamed;
  auto n =
      StreamRowsAsJSON(ctx_, *db_, stmt, {"zeta", "Alpha", "mid", "blob", "alpha2"}, &streamed);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 2);
  auto rows = QueryRows(ctx_, *db_, stmt);
  ASSERT_TRUE(rows.ok());
  json::Array expected;
  const std::vector<std::string> names{"zeta", "Alpha", "mid", "blob", "alpha2"};
  auto rs = db_->Query(ctx_, stmt.sql);
  for (const auto& row : rs->rows) {
    json::Object o;
    for (size_t i = 0; i < names.size(); ++i) o[names[i]] = query::JsonValueOf(row[i]);
    expected.push_back(std::move(o));
  }
  EXPECT_EQ(streamed, json::Write(expected));
  EXPECT_NE(streamed.find(R"("zeta":"x\u003cy")"), std::string::npos);

  // The same name twice keeps the later column.
  std::string dup;
  ASSERT_TRUE(StreamRowsAsJSON(ctx_, *db_, {"SELECT 1 AS p, 2 AS q", {}}, {"k", "k"}, &dup).ok());
  EXPECT_EQ(dup, R"([{"k":2}])");
  std::string none;
  ASSERT_TRUE(StreamRowsAsJSON(ctx_, *db_, {"SELECT a FROM t WHERE 0", {}}, {"a"}, &none).ok());
  EXPECT_EQ(none, "[]");
}

}  // namespace
}  // namespace oxvane::records
