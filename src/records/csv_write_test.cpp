// CSV cells and columns, write values, and the streaming record writer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "lib/sql/sqlite.h"
#include "modulehost/manifest.h"
#include "query/dialect.h"
#include "query/json_value.h"
#include "records/csv.h"
#include "records/record.h"
#include "records/rows.h"
#include "records/write_values.h"
#include "schema/ui_type.h"
#include "testing/meta_db.h"
#include "testing/temp_dir.h"

namespace oxvane::records {
namespace {

using ::testing::ElementsAre;

// Dereferences the parse result without a check, so it is meant for literals that are valid JSON.
json::Value JsonOf(std::string_view text) { return *json::Parse(text); }

// Covers the plain printed forms and the three list kinds. In the first child_records case one row
// has qty before name and the other after it, yet both print name first, because the keys are
// sorted; "__pk" is dropped. A null label prints as nothing, while a null qty still keeps its
// "qty: " prefix.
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
    EXPECT_EQ(FormatCSVCell(JsonOf(c.value), metastore::ParseFieldKind(c.kind)), c.want);
  }
}

// Pairs that differ in one detail mark the limits of the rule: a leading space or tab is quoted
// but a trailing space is not, and \. is quoted only when it is the whole field, so \.x stays
// bare. Line breaks are kept inside the quotes as they are.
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
  // Reads the ids through the returned pointers, which point into cols; cols therefore has to stay
  // unchanged while they are in use.
  auto ids = [](const std::vector<const metastore::MetaColumn*>& v) {
    std::vector<std::string> out;
    for (const auto* c : v) out.push_back(c->id);
    return out;
  };
  EXPECT_THAT(ids(ResolveExportColumns(cols, {})), ElementsAre("c0", "c1", "c2", "c3"));
  // The visible c2 is listed twice and stays twice, "gone" matches no column and is dropped, and
  // the hidden c0 counts as mentioned, so it is not appended. That leaves c1 and c3, which no
  // entry names, to follow in column order.
  EXPECT_THAT(
      ids(ResolveExportColumns(cols, {{"c2", true}, {"c0", false}, {"gone", true}, {"c2", true}})),
      ElementsAre("c2", "c2", "c1", "c3"));
}

TEST(WriteValuesTest, Conversions) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a conversion by way of floating
  // point would give ...992 and fail here.
  EXPECT_EQ(WriteValueOf(JsonOf("9007199254740993")), sql::Value(int64_t{9007199254740993}));
  EXPECT_EQ(WriteValueOf(JsonOf("3")), sql::Value(int64_t{3}));
  EXPECT_EQ(WriteValueOf(JsonOf("2.5")), sql::Value(2.5));
  EXPECT_EQ(WriteValueOf(JsonOf("null")), sql::Value(sql::Null{}));
  // Nested values are stored as JSON text with the keys sorted at every depth and the angle
  // brackets escaped, so equal objects give equal text whatever order their keys came in.
  EXPECT_EQ(WriteValueOf(JsonOf(R"({"b":"<x>","a":[1,{"d":1,"c":2}]})")),
            sql::Value(std::string(R"({"a":[1,{"c":2,"d":1}],"b":"\u003cx\u003e"})")));
  struct Case {
    std::string ui, in, want;
  };
  // A value with an offset is moved to UTC and loses the offset: 10:00 at +02:00 becomes 08:00.
  // The second case also crosses midnight, 23:30 at -01:00 being 00:30 of the next day, and drops
  // the .75 seconds. Text without an offset, or in a text column, comes back unchanged.
  for (const Case& c : std::vector<Case>{
           {"datetime", "2026-03-01T10:00:00+02:00", "2026-03-01T08:00:00"},
           {"date", "2026-03-01T23:30:00.75-01:00", "2026-03-02T00:30:00"},
           {"datetime", "2026-03-01T10:00:00Z", "2026-03-01T10:00:00"},
           {"datetime", "2026-03-01", "2026-03-01"},
           {"datetime", "2026-03-01T10:00:00", "2026-03-01T10:00:00"},
           // The far ends of the calendar keep their date.
           {"datetime", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59"},
           {"date", "0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00"},
           {"text", "2026-03-01T10:00:00+02:00", "2026-03-01T10:00:00+02:00"},
       }) {
    SCOPED_TRACE(c.ui + " " + c.in);
    EXPECT_EQ(NormalizeDateTimeValue(schema::ParseUIType(c.ui), std::string(c.in)),
              sql::Value(c.want));
  }
  // Only text is normalised; a number passes through even for a date column.
  EXPECT_EQ(NormalizeDateTimeValue(schema::UIType::kDate, int64_t{5}), sql::Value(int64_t{5}));
}

// The body lists when, Menge, b, but the fields are expected as b, qty, when, so the result does
// not follow the order of the body. A column is addressed by its display name where it has one, as
// Menge for qty, and by its column name otherwise, as b.
TEST(WriteValuesTest, ValidateFields) {
  std::vector<metastore::MetaColumn> cols(3);
  cols[0].column_name = "b";
  cols[1].column_name = "qty";
  cols[1].display_name = "Menge";
  cols[2].column_name = "when";
  cols[2].ui_type = schema::UIType::kDateTime;
  auto f = ValidateFields(
      JsonOf(R"({"when":"2026-01-01T01:00:00+01:00","Menge":2,"b":null})").as_object(), cols,
      nullptr);
  ASSERT_TRUE(f.ok()) << f.status().message();
  ASSERT_EQ(f->size(), 3u);
  EXPECT_EQ((*f)[0], (query::FieldValue{"b", sql::Null{}}));
  EXPECT_EQ((*f)[1], (query::FieldValue{"qty", int64_t{2}}));
  EXPECT_EQ((*f)[2], (query::FieldValue{"when", std::string("2026-01-01T00:00:00")}));
  // Once a column has a display name, its column name is no longer accepted as a key.
  EXPECT_EQ(ValidateFields(JsonOf(R"({"qty":1})").as_object(), cols, nullptr).status().message(),
            "unknown column: \"qty\"");
}

TEST(WriteValuesTest, KeysOfNumericColumnsAreNumbers) {
  struct Case {
    std::string db, native, in;
    sql::Value want;  // Null: refused
  };
  const std::string integers = "an integer key is written in decimal digits";
  const std::string decimals = "a numeric key is written as a decimal number";
  // The expected value's type matters as much as its number: integer columns give int64_t or
  // uint64_t, other numeric columns keep the text. The limits are tried from both sides:
  // 18446744073709551615 is the largest uint64_t and is accepted for an unsigned column, while the
  // next number, 2^64, is refused.
  for (const Case& c : std::vector<Case>{
           {"mysql", "bigint(20) unsigned", "18446744073709551615",
            uint64_t{18446744073709551615u}},
           {"postgres", "integer", "-7", int64_t{-7}},
           {"sqlite", "UNSIGNED BIG INT", "3", int64_t{3}},
           {"mysql", "tinyint(1)", "1", int64_t{1}},
           {"mysql", "int(11)", "abc", sql::Null{}},
           {"mysql", "int(11)", "2xyz", sql::Null{}},
           {"postgres", "bigint", "2.5", sql::Null{}},
           {"postgres", "int4", "", sql::Null{}},
           {"mysql", "bigint", "18446744073709551616", sql::Null{}},
           // Other numbers keep their text, which the servers compare exactly.
           {"mysql", "decimal(20,0) unsigned", "9007199254740993", std::string("9007199254740993")},
           {"postgres", "numeric", "-2.50e3", std::string("-2.50e3")},
           {"postgres", "double precision", ".5", std::string(".5")},
           {"mysql", "decimal(10,0)", "abc", sql::Null{}},
           {"mysql", "decimal(10,2)", "2xyz", sql::Null{}},
           {"postgres", "real", "1e", sql::Null{}},
           {"postgres", "numeric", ".", sql::Null{}},
           // SQLite keeps text in a column of any type.
           {"sqlite", "INT", "abc", std::string("abc")},
           {"sqlite", "DECIMAL(10,0)", "abc", std::string("abc")},
           // Types that only look alike, and text keys, keep their text.
           {"postgres", "point", "abc", std::string("abc")},
           {"postgres", "interval", "1 day", std::string("1 day")},
           {"mysql", "varchar(10)", "007", std::string("007")},
       }) {
    SCOPED_TRACE(c.db + " " + c.native + " " + c.in);
    metastore::MetaColumn pk;
    pk.column_name = "id";
    pk.db_data_type = c.native;
    Result<query::FieldValue> key = KeyField(*query::DialectFor(c.db), pk, std::string(c.in));
    if (sql::IsNull(c.want)) {
      // Picks the expected message by looking for "int" in the type name. That works only because
      // it runs for refused cases alone: "point" and "interval" contain "int" as well, but their
      // keys are accepted. A new refused case needs a type name that fits this test.
      const bool integer = c.native.find("int") != std::string::npos;
      EXPECT_EQ(key.status().message(), "column \"id\": " + (integer ? integers : decimals));
    } else {
      ASSERT_TRUE(key.ok()) << key.status().message();
      EXPECT_EQ(key->value, c.want);
    }
  }
  // A number for a text key is its text on the servers, where MariaDB would
  // compare the two as numbers.
  metastore::MetaColumn code;
  code.column_name = "code";
  code.db_data_type = "varchar(10)";
  EXPECT_EQ(KeyField(*query::DialectFor("mysql"), code, int64_t{7})->value,
            sql::Value(std::string("7")));
  // SQLite keeps the integer as it is, in line with the cases above where it takes a key of any
  // type.
  EXPECT_EQ(KeyField(*query::DialectFor("sqlite"), code, int64_t{7})->value,
            sql::Value(int64_t{7}));
}

// A field-type module for one UI type whose "transform_write_value" answers
// with a fixed text, or fails; it keeps the requests it was sent.
class TransformModule final : public modulehost::Module {
 public:
  // With exports false the module is still found for its UI type but denies having the function,
  // which is a different case from having no module at all.
  TransformModule(std::string ui_type, Result<std::string> answer, bool exports = true)
      : answer_(std::move(answer)), exports_(exports) {
    // The id is copied before the next line moves ui_type away; in the other order the id would be
    // taken from a moved-from string.
    manifest_.id = ui_type;
    manifest_.ui_type = std::move(ui_type);
  }
  const modulehost::Manifest& GetManifest() const override { return manifest_; }
  bool HasFunction(std::string_view name) const override {
    return exports_ && name == "transform_write_value";
  }
  Result<std::string> Call(std::string_view, std::string_view input) override {
    // The request is noted before the answer is given, so a call that fails is recorded too.
    requests.emplace_back(input);
    return answer_;
  }
  // Answers with an error and records nothing, so a transformation routed through here would show
  // up as a missing entry in requests.
  Result<std::string> CallWithQueryProvider(const Context&, std::string_view, std::string_view,
                                            modulehost::QueryProvider&) override {
    return Errorf("not used");
  }
  std::vector<std::string> requests;

 private:
  modulehost::Manifest manifest_;
  Result<std::string> answer_;
  bool exports_;
};

// A registry that borrows a single module, which must outlive it. The module is held by reference,
// so the const Lookup can still hand out a pointer through which Call may be used. Other UI types
// get null.
class OneModule final : public modulehost::Registry {
 public:
  explicit OneModule(TransformModule& m) : m_(m) {}
  modulehost::Module* Lookup(std::string_view ui_type) const override {
    return ui_type == m_.GetManifest().ui_type ? &m_ : nullptr;
  }
  std::vector<modulehost::Module*> Modules() const override { return {&m_}; }

 private:
  TransformModule& m_;
};

// Each case fixes what the module answers and checks two things: the value that ends up in the
// field and the exact request the module saw. An answer replaces the built-in date handling, so
// its offset is kept; a failed call or a missing export leaves that handling in force, giving
// 2026-01-01T00:00:00.
TEST(WriteValuesTest, TheModuleOfTheUITypeTransformsWrittenValues) {
  struct Case {
    const char* name;
    const char* ui_type;         // of the written column
    const char* written;         // JSON
    Result<std::string> answer;  // of the "datetime" module
    bool exports;
    sql::Value stored;
    const char* request;  // "" = the module is not called
  };
  const Case cases[] = {
      {"answer stored without date normalisation", "datetime", R"("2026-01-01T01:00:00+01:00")",
       std::string(R"({"value":"checked 2026-01-01T01:00:00+01:00"})"), true,
       std::string("checked 2026-01-01T01:00:00+01:00"),
       R"({"value":"2026-01-01T01:00:00+01:00"})"},
      {"nested values reach the module as their JSON text", "datetime", R"({"b":1,"a":[2]})",
       std::string(R"({"value":{"x":true}})"), true, std::string(R"({"x":true})"),
       R"({"value":"{\"a\":[2],\"b\":1}"})"},
      {"a failed call falls back to the built-in normalisation", "datetime",
       R"("2026-01-01T01:00:00+01:00")", Result<std::string>(Errorf("boom")), true,
       std::string("2026-01-01T00:00:00"), R"({"value":"2026-01-01T01:00:00+01:00"})"},
      {"a module without the export is not called", "datetime", R"("2026-01-01T01:00:00+01:00")",
       std::string(R"({"value":1})"), false, std::string("2026-01-01T00:00:00"), ""},
      {"columns of other UI types are not offered", "text", R"("a")", std::string(R"({"value":1})"),
       true, std::string("a"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The module always serves "datetime"; only the column's UI type varies between cases. It is
    // created anew for each case so that requests holds this case's calls alone.
    TransformModule module("datetime", c.answer, c.exports);
    OneModule registry(module);
    std::vector<metastore::MetaColumn> cols(1);
    cols[0].column_name = "col";
    cols[0].display_name = "Col";
    cols[0].ui_type = schema::ColumnUIType::FromText(c.ui_type);
    json::Object body;
    body["Col"] = JsonOf(c.written);
    auto f = ValidateFields(body, cols, &registry);
    ASSERT_TRUE(f.ok()) << f.status().message();
    ASSERT_EQ(f->size(), 1u);
    EXPECT_EQ((*f)[0], (query::FieldValue{"col", c.stored}));
    // An empty request stands for no call at all, which is checked apart from the one-call case
    // because ElementsAre(c.request) would demand one entry.
    if (*c.request == '\0') {
      EXPECT_TRUE(module.requests.empty());
    } else {
      EXPECT_THAT(module.requests, ElementsAre(c.request));
    }
  }
}

class StreamRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sql::SqliteOptions o;
    o.path = dir_.File("s.db");
    db_ = *sql::OpenSqlite(o);
    // The rows gather values that are hard to write: text that needs escaping, an integer beyond
    // 2^53, 0.1 and 1e21, a blob with a zero byte, nulls, empty text, an empty blob, and -1e999,
    // which SQLite reads as negative infinity.
    OX_ASSERT_OK(db_->ExecScript(ctx_, R"(
      CREATE TABLE t (b TEXT, a INTEGER, c REAL, d BLOB);
      INSERT INTO t VALUES ('x<y', 9007199254740993, 0.1, x'00ff'), (NULL, -1, 1e21, NULL),
        ('', 0, -1e999, x'');)"));
  }
  // Members are destroyed in reverse order, so the database handle is let go before the directory
  // that holds its file.
  testing::TempDir dir_;
  std::shared_ptr<sql::Db> db_;
  Context ctx_ = Context::Background();
};

// The streamed text equals the canonical writer's output for the same records.
TEST_F(StreamRowsTest, MatchesTheCanonicalWriter) {
  // Column a is selected twice, under two output names, and the descending order makes the row
  // order certain: 9007199254740993, 0, -1. The names are not in byte order, so the texts agree
  // only if both writers place the members alike.
  query::Statement stmt{"SELECT b, a, c, d, a FROM t ORDER BY a DESC", {}};
  std::string streamed;
  auto n =
      StreamRowsAsJSON(ctx_, *db_, stmt, {"zeta", "Alpha", "mid", "blob", "alpha2"}, &streamed);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 3);
  auto rows = QueryRows(ctx_, *db_, stmt);
  ASSERT_TRUE(rows.ok());
  json::Array expected;
  const std::vector<std::string> names{"zeta", "Alpha", "mid", "blob", "alpha2"};
  auto rs = db_->Query(ctx_, stmt.sql);
  // Builds the same records as JSON objects from the raw cells, as an independent way to the text
  // that the streaming writer should produce.
  for (const auto& row : rs->rows) {
    json::Object o;
    for (size_t i = 0; i < names.size(); ++i) o[names[i]] = query::JsonValueOf(row[i]);
    expected.push_back(std::move(o));
  }
  EXPECT_EQ(streamed, json::Write(expected));
  // Equality alone would also hold if both writers made the same mistake, so two fragments are
  // checked literally: the escaped angle bracket, and infinity as a string, since JSON has no
  // number for it.
  EXPECT_NE(streamed.find(R"("zeta":"x\u003cy")"), std::string::npos);
  EXPECT_NE(streamed.find(R"("mid":"-Infinity")"), std::string::npos);

  // Sized for the rows to come, the text is the same.
  for (size_t expected : {size_t{1}, size_t{2}, size_t{1000}}) {
    // Starting with a non-empty string shows that the rows are appended and earlier text is kept.
    std::string sized = "x";
    ASSERT_TRUE(StreamRowsAsJSON(ctx_, *db_, stmt, names, &sized, expected).ok());
    EXPECT_EQ(sized, "x" + streamed) << expected;
  }

  // Inside a transaction the rows come through the layer's rows rather than the
  // driver's cells, to the same text.
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  std::string in_tx;
  auto m = StreamRowsAsJSON(ctx_, **tx, stmt, names, &in_tx);
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(*m, 3);
  EXPECT_EQ(in_tx, streamed);
  OX_ASSERT_OK((*tx)->Rollback());

  // The same name twice keeps the later column.
  std::string dup;
  ASSERT_TRUE(StreamRowsAsJSON(ctx_, *db_, {"SELECT 1 AS p, 2 AS q", {}}, {"k", "k"}, &dup).ok());
  EXPECT_EQ(dup, R"([{"k":2}])");
  std::string none;
  // A query without rows still gives a complete JSON array, not empty text.
  ASSERT_TRUE(StreamRowsAsJSON(ctx_, *db_, {"SELECT a FROM t WHERE 0", {}}, {"a"}, &none).ok());
  EXPECT_EQ(none, "[]");
}

}  // namespace
}  // namespace oxvane::records
