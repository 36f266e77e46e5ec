// The CSV preview and table creation against SQLite, PostgreSQL and MariaDB.

#include <set>

#include <gtest/gtest.h>

#include "testing/sql_tools_fixture.h"

namespace oxvane::handlers::datasource_testing {
namespace {

using CsvImportTest = SqlToolsTest;

// `columns` is pasted between the brackets as it stands, so callers pass comma-separated objects
// without the brackets, and names must need no JSON escaping. Doubled braces are how fmt writes a
// literal one.
std::string Meta(std::string_view schema, std::string_view table, std::string_view columns) {
  return fmt::format(R"({{"schema_name":"{}","table_name":"{}","columns":[{}]}})", schema, table,
                     columns);
}

// Columns are matched by position, so this order has to follow the header of the CSV it is used
// with.
constexpr std::string_view kFiveColumns =
    R"({"name":"name","ui_type":"text"},{"name":"n","ui_type":"number"},)"
    R"({"name":"d","ui_type":"decimal"},{"name":"b","ui_type":"boolean"},)"
    R"({"name":"day","ui_type":"date"})";

// One file exercises the reader's tolerance and the sample limit together; the cases after it pin
// the code and message of each refusal.
TEST_P(CsvImportTest, PreviewSamplesCountsAndGuesses) {
  // A byte order mark, blanks around a header and CRLF line ends, none of which may show up in the
  // column names expected below.
  std::string csv = "\xEF\xBB\xBFname; n ;when\r\n";
  for (int i = 0; i < 1500; ++i) {
    // The quoted cell contains the delimiter, so splitting without regard to quotes would yield
    // four fields. The day runs from 1 to 28, which keeps each date valid.
    csv += i == 10 ? "short\r\n" : fmt::format("\"row;{}\";{};2024-01-{:02}\r\n", i, i, i % 28 + 1);
  }
  Answer a = Upload(&CsvImportHandler::PreviewCSVImport, "/csv-import/preview",
                    MultipartBody("data.csv", csv));
  ASSERT_EQ(a.status, 200) << a.raw.substr(0, 300);
  const json::Object& o = a.body.as_object();
  EXPECT_EQ(json::Write(o.at("columns")),
            R"([{"name":"name","ui_type":"text"},{"name":"n","ui_type":"number"},)"
            R"({"name":"when","ui_type":"date"}])");
  // 1500 records are sent and the sample stops at 1000, while row_count below still covers the
  // whole file.
  EXPECT_EQ(a.List("sample_rows").size(), 1000u);
  EXPECT_EQ(json::Write(a.List("sample_rows")[10]), R"(["short"])");
  EXPECT_EQ(json::Write(a.List("sample_rows")[0]), R"(["row;0","0","2024-01-01"])");
  EXPECT_EQ(o.at("row_count"), 1500);
  EXPECT_EQ(o.at("sample_truncated"), true);
  // The short record has i = 10; with the header as row 1 and i = 0 as row 2, that makes it row
  // 12.
  EXPECT_EQ(json::Write(o.at("ragged_rows")), "[12]");
  EXPECT_EQ(o.at("delimiter"), ";");

  struct Case {
    std::string file;
    std::string code;
    std::string message;
  };
  // A file that starts with blank lines counts as empty even though text follows. The last file
  // has 300000 commas in one record, far past the limit of 4096 fields.
  const std::vector<Case> errors = {
      {"", "empty_file", "csv file is empty"},
      {"\n\na,b\n", "empty_file", "csv file is empty"},
      {"a,b\n\xff,1\n", "invalid_encoding", "file is not valid UTF-8 encoded text"},
      {"a,a\n", "invalid_csv", "duplicate column name \"a\" (columns 1 and 2)"},
      {"a\n" + std::string(300000, ',') + "\n", "too_many_columns",
       "csv: record at line 2 has more than 4096 fields; at most 4096 columns are supported"},
  };
  for (const Case& c : errors) {
    Answer e = Upload(&CsvImportHandler::PreviewCSVImport, "/csv-import/preview",
                      MultipartBody("x.csv", c.file));
    admin_testing::ExpectError(e, 400, c.code, c.message, false);
  }
}

// The three records cover a quoted comma, empty cells, two spellings of a boolean, two date
// formats and a negative number.
TEST_P(CsvImportTest, CreatesTheTableAndFillsIt) {
  const std::string bare = Bare("csv");
  Table("csv");
  // Only PostgreSQL gets a schema by name. The others send an empty one, and the answer must still
  // report the resolved default, schema_.
  const std::string schema = db_type_ == "postgres" ? schema_ : "";
  std::string csv =
      "name,n,d,b,day\n"
      "alpha,1,1.5,true,2024-02-29\n"
      "\"be,ta\",,2,FALSE,31.12.2023\n"
      ",-7,,,\n";
  Answer a = Upload(&CsvImportHandler::CreateTableFromCSV, "/csv-import/tables",
                    MultipartBody("x.csv", csv, {{"meta", Meta(schema, bare, kFiveColumns)}}));
  ASSERT_EQ(a.status, 201) << a.raw;
  // Comparing the raw text pins the key order and the final newline, and shows that `error` and
  // `audit_log_warning` are absent on success.
  EXPECT_EQ(a.raw, fmt::format(R"({{"table_created":true,"rows_imported":3,"schema_name":"{}",)"
                               R"("table_name":"{}"}})"
                               "\n",
                               schema_, bare));
  const std::string t = db_type_ == "sqlite" ? bare : schema_ + "." + bare;
  // The file has no id column, so three distinct values mean that each record got a generated key
  // of its own.
  EXPECT_EQ(UserCount("SELECT count(DISTINCT id) FROM " + t), 3);
  EXPECT_EQ(UserCount("SELECT count(*) FROM " + t + " WHERE n IS NULL AND name = 'be,ta'"), 1);
  EXPECT_EQ(UserCount("SELECT count(*) FROM " + t + " WHERE name IS NULL AND n = -7 AND d IS NULL"),
            1);
  // 1 and -7 add up to -6; the empty cell was stored as NULL, which sum() skips.
  EXPECT_EQ(UserCount("SELECT sum(n) FROM " + t), -6);
  Stored s = Catalogue(id_);
  ASSERT_TRUE(s.tables.count(schema_ + "." + bare));
  // The creation sets this mark only after the resync, so finding it shows that both steps went
  // through.
  EXPECT_EQ(s.tables[schema_ + "." + bare].pk_origin, "created_by_tool");
  auto audit = AuditEntries();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "create_table_from_csv");
  EXPECT_EQ(audit[0].target, schema_ + "." + bare);
}

// The generated keys sort in the file's order on every database, so the
// table's default order (by its key) lists the records as the file did.
TEST_P(CsvImportTest, TheGeneratedKeysKeepTheFilesOrder) {
  const std::string bare = Bare("ordered");
  Table("ordered");
  const std::string schema = db_type_ == "postgres" ? schema_ : "";
  std::string csv = "name,n\n";
  const int rows = 700;
  // 7919 and 700 share no factor, so the names are a shuffle without repeats: r0, r219, r438,
  // r657, r176 and so on. Only n follows the file's order, and sorting by name would not reproduce
  // it.
  for (int i = 0; i < rows; ++i) csv += fmt::format("r{},{}\n", (i * 7919) % rows, i);
  Answer a = Upload(
      &CsvImportHandler::CreateTableFromCSV, "/csv-import/tables",
      MultipartBody(
          "o.csv", csv,
          {{"meta", Meta(schema, bare,
                         R"({"name":"name","ui_type":"text"},{"name":"n","ui_type":"number"})")}}));
  ASSERT_EQ(a.status, 201) << a.raw;
  const std::string t = db_type_ == "sqlite" ? bare : schema_ + "." + bare;
  auto rs = user_->Query(ctx_, "SELECT n FROM " + t + " ORDER BY id");
  ASSERT_TRUE(rs.ok()) << rs.status().message();
  // Must hold before the loop, which indexes the rows up to `rows`.
  ASSERT_EQ(rs->rows.size(), static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) ASSERT_EQ(sql::AsInt(rs->rows[i][0]), i) << "position " << i;
}

// Covers failures in the check pass and, on the server databases, one in the insert pass, where a
// table already created has to disappear again.
TEST_P(CsvImportTest, ABadRecordCreatesNothing) {
  const std::string bare = Bare("bad");
  Table("bad");
  const std::string schema = db_type_ == "postgres" ? schema_ : "";
  std::string good = "name,n\n";
  // With the header as row 1 these are rows 2 to 101, so a record appended next is row 102 in the
  // messages below.
  for (int i = 0; i < 100; ++i) good += fmt::format("r{},{}\n", i, i);
  struct Case {
    std::string name;
    std::string csv;
    std::string message;  // empty: the database's own error
  };
  // substr(7) cuts off the header "name,n\n", so good records follow the bad one too. In the
  // encoding case \xc3 opens a two-byte sequence that \x28 cannot complete.
  std::vector<Case> cases = {
      {"letters in a number column", good + "x,abc\n" + good.substr(7),
       "row 102, column \"n\": \"abc\" is not a whole number"},
      {"ragged record", "name,n\na,1\nb\nc,3\n", "row 3 has 1 fields, expected 2"},
      {"invalid encoding", "name,n\na,1\n\xc3\x28,2\n", ""},
  };
  if (db_type_ != "sqlite") {
    // VARCHAR(255) on the server: the insert itself fails, after the CREATE.
    cases.push_back({"value too long for the column", good + std::string(300, 'y') + ",1\n", ""});
  }
  // Each case uses the same table name, so a table left by one would get in the way of the next;
  // hence the check at the end of every round.
  for (const Case& c : cases) {
    Answer a = Upload(&CsvImportHandler::CreateTableFromCSV, "/csv-import/tables",
                      MultipartBody("x.csv", c.csv,
                                    {{"meta", Meta(schema, bare,
                                                   R"({"name":"name","ui_type":"text"},)"
                                                   R"({"name":"n","ui_type":"number"})")}}));
    ASSERT_EQ(a.status, 400) << c.name << ": " << a.raw;
    // An unreadable file is refused with a plain error, without the table_created and
    // rows_imported keys that a bad record's answer has.
    if (c.name == "invalid encoding") {
      EXPECT_EQ(a.ErrorCode(), "invalid_encoding") << c.name;
    } else {
      const json::Object& o = a.body.as_object();
      EXPECT_EQ(o.at("table_created"), false) << c.name;
      EXPECT_EQ(o.at("rows_imported"), 0) << c.name;
      EXPECT_EQ(a.ErrorCode(), "row_import_failed") << c.name;
      if (!c.message.empty()) {
        EXPECT_EQ(a.ErrorMessage(), c.message) << c.name;
      } else {
        // Only the prefix is fixed, since the rest is the database's own wording. The row number
        // shows that the failing record was singled out of its batch.
        EXPECT_EQ(a.ErrorMessage().rfind("row 102: ", 0), 0u) << c.name << ": " << a.raw;
      }
    }
    EXPECT_FALSE(TableExists(bare)) << c.name;
  }
  // The audit entry is written after the rows are in, so refused files must leave none.
  EXPECT_TRUE(AuditEntries().empty());
}

// Each case passes the checks that come before its own, so the cases also pin the order of the
// refusals: JSON shape, table name, columns, column count, DDL.
TEST_P(CsvImportTest, MetaIsCheckedBeforeAnythingIsCreated) {
  const std::string bare = Bare("meta");
  const std::string csv = "a,b\n1,2\n";
  struct Case {
    std::optional<std::string> meta;
    std::string code;
    std::string message;
  };
  // The last case names a column "id", which collides with the generated key. CheckColumns lets it
  // through and the building of the DDL refuses it, so only the code is compared.
  const std::vector<Case> cases = {
      {std::nullopt, "invalid_body", "\"meta\" field is not valid JSON"},
      {"{", "invalid_body", "\"meta\" field is not valid JSON"},
      {R"({"table_name":5})", "invalid_body", "\"meta\" field is not valid JSON"},
      {Meta("", "", R"({"name":"a","ui_type":"text"},{"name":"b","ui_type":"text"})"),
       "missing_field", "table_name is required"},
      {Meta("", bare, R"({"name":"","ui_type":"text"},{"name":"b","ui_type":"text"})"),
       "invalid_field", "column name must not be empty"},
      {Meta("", bare, R"({"name":"a","ui_type":"text"},{"name":"a","ui_type":"text"})"),
       "invalid_field", "duplicate column name: \"a\""},
      {Meta("", bare, R"({"name":"a","ui_type":"auto_number"},{"name":"b","ui_type":"text"})"),
       "invalid_field", "unknown ui_type: \"auto_number\""},
      {Meta("", bare, R"({"name":"a","ui_type":"text"})"), "column_count_mismatch",
       "meta describes 1 columns but the CSV has 2 -- re-run the preview step"},
      {Meta("", bare, R"({"name":"id","ui_type":"text"},{"name":"b","ui_type":"text"})"),
       "invalid_field", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields;
    // Without a value the form has no meta field at all, which must be answered like broken JSON.
    if (c.meta) fields.emplace_back("meta", *c.meta);
    Answer a = Upload(&CsvImportHandler::CreateTableFromCSV, "/csv-import/tables",
                      MultipartBody("x.csv", csv, fields));
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.ErrorCode(), c.code) << a.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(a.ErrorMessage(), c.message);
    }
  }
  EXPECT_FALSE(TableExists(bare));
}

// The other databases send an empty schema in CreatesTheTableAndFillsIt already; PostgreSQL names
// one there, so its default is tested here.
TEST_P(CsvImportTest, AnEmptySchemaTakesTheDatabasesDefault) {
  if (db_type_ != "postgres") GTEST_SKIP() << "covered by CreatesTheTableAndFillsIt";
  const std::string bare = Bare("pub");
  Answer a =
      Upload(&CsvImportHandler::CreateTableFromCSV, "/csv-import/tables",
             MultipartBody("x.csv", "a\n1\n",
                           {{"meta", Meta("", bare, R"({"name":"a","ui_type":"number"})")}}));
  EXPECT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.Text("schema_name"), "public");
  EXPECT_EQ(UserCount("SELECT count(*) FROM public." + bare), 1);
  // The table lies in public and was not announced through Table() as in the other tests, so it is
  // dropped here.
  OX_EXPECT_OK(user_->ExecScript(ctx_, "DROP TABLE public." + bare));
}

// Runs each test once per database; the value given here is what the tests compare as db_type_.
INSTANTIATE_TEST_SUITE_P(Databases, CsvImportTest,
                         ::testing::Values("sqlite", "postgres", "mariadb"), DbName);

}  // namespace
}  // namespace oxvane::handlers::datasource_testing
