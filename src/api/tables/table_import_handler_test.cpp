// The CSV import into an existing table over loopback: its guards, the
// record-write gate and the failure table, on SQLite, PostgreSQL and MariaDB;
// the configured upload cap, on SQLite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/multipart_body.h"
#include "testing/records_fixture.h"

namespace oxvane::handlers::records_testing {
namespace {

using ::testing::ElementsAre;

// Provides two synchronised tables: imp, which holds one row that must survive every refused
// import, and nokey, which has no primary key.
class TableCSVImportTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    // A fatal failure or skip in the base only leaves the base's SetUp, so it has to be checked
    // before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    const char* text = type_ == "mysql" ? "VARCHAR(50)" : "TEXT";
    UserExec(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, label {} NOT NULL, n INTEGER)",
                         Q("imp"), text));
    Created("imp");
    UserExec("INSERT INTO " + Q("imp") + " (id, label, n) VALUES (1, 'kept', 0)");
    UserExec("CREATE TABLE " + Q("nokey") + " (a INTEGER)");
    Created("nokey");
    auto ids = Sync();
    table_ = ids["imp"];
    nokey_ = ids["nokey"];
    ASSERT_FALSE(table_.empty());
    metastore::MetaRepo meta(db_);
    // From here on the API knows the column label as Name. The cases rely on the two differing: a
    // mapping to Name works, one to label is refused.
    OX_ASSERT_OK(meta.SetColumnDisplayName(ctx_, Columns(table_)["label"].id, std::string("Name")));
  }

  // An empty csv is sent with an empty file name, which the "no file" case uses, and an empty meta
  // leaves that field out of the form.
  Reply Import(const std::string& table, std::string_view csv, std::string_view meta,
               const std::string& token) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (!meta.empty()) fields.emplace_back("meta", std::string(meta));
    return Call("POST", "/api/v1/tables/" + table + "/csv-import",
                testing::MultipartBody(csv.empty() ? "" : "in.csv", csv, fields), token,
                testing::kMultipartContentType);
  }
  // Reads the rows back through the API, in key order and under the display name.
  std::vector<std::string> Labels() {
    return Get("/api/v1/tables/" + table_ + "/records?sort=id").Column("Name");
  }

  std::string table_;
  std::string nokey_;
};

// Maps three CSV columns to id, label (by its display name) and n. The null target leaves the
// column skip out of the import.
constexpr std::string_view kMapped =
    R"({"mappings":[{"csv_column":"key","target_column":"id"},)"
    R"({"csv_column":"title","target_column":"Name"},{"csv_column":"count","target_column":"n"},)"
    R"({"csv_column":"skip","target_column":null}]})";

// All cases share one table, which works only because each refused import leaves nothing behind.
// The closing import of the same good file shows that the refusals came from what each case
// changed.
TEST_P(TableCSVImportTest, FailuresLeaveTheTableAsItWas) {
  // The second record has an empty count, which n accepts because it may be null.
  const std::string good = "key,title,count,skip\n2,two,2,x\n3,three,,y\n";
  struct Case {
    std::string name;
    std::string table;  // "" for the import table
    std::string csv;
    std::string meta;
    int status;
    std::string code, message;
    bool viewer = false;
  };
  const std::string no_table = "00000000-0000-0000-0000-000000000000";
  // Row numbers in the messages count the header as row 1, so "row 3" is the second record. In the
  // missing-value and duplicate-key cases the first record is valid, so an import without rollback
  // would leave "two" behind. An empty message means the text is not compared.
  for (const Case& c : std::vector<Case>{
           {"viewer", "", good, std::string(kMapped), 403, "forbidden",
            "this action requires the admin role", true},
           {"no such table", no_table, good, std::string(kMapped), 404, "not_found",
            "table not found"},
           {"no primary key", "nokey", "a\n1\n",
            R"({"mappings":[{"csv_column":"a","target_column":"a"}]})", 409, "not_editable",
            "table has no primary key"},
           {"meta not JSON", "", good, "{", 400, "invalid_body",
            "\"meta\" field is not valid JSON"},
           {"no file", "", "", std::string(kMapped), 400, "missing_file",
            "multipart field \"file\" is required"},
           {"unknown target", "", good,
            R"({"mappings":[{"csv_column":"title","target_column":"nope"}]})", 400, "invalid_field",
            "unknown target column: \"nope\""},
           {"database name behind a display name", "", good,
            R"({"mappings":[{"csv_column":"title","target_column":"label"}]})", 400,
            "invalid_field", "unknown target column: \"label\""},
           {"mapped twice", "", good,
            R"({"mappings":[{"csv_column":"title","target_column":"Name"},)"
            R"({"csv_column":"skip","target_column":"Name"}]})",
            400, "invalid_field", "target column \"label\" is mapped more than once"},
           {"unknown CSV column", "", good,
            R"({"mappings":[{"csv_column":"zzz","target_column":"Name"}]})", 400, "invalid_field",
            "unknown CSV column: \"zzz\""},
           {"nothing mapped", "", good,
            R"({"mappings":[{"csv_column":"title","target_column":""}]})", 400, "empty_mapping",
            "at least one column must be mapped"},
           {"required value missing in the last row", "",
            "key,title,count,skip\n2,two,2,x\n3,,3,y\n", std::string(kMapped), 400,
            "row_import_failed", "row 3, column \"label\": value is required"},
           {"not a whole number", "", "key,title,count,skip\n2,two,zwei,x\n", std::string(kMapped),
            400, "row_import_failed", "row 2, column \"n\": \"zwei\" is not a whole number"},
           {"duplicate key", "", "key,title,count,skip\n2,two,2,x\n1,again,1,y\n",
            std::string(kMapped), 400, "row_import_failed", ""},
           {"invalid UTF-8", "", "key,title,count,skip\n2,t\xff,2,x\n", std::string(kMapped), 400,
            "invalid_encoding", "file is not valid UTF-8 encoded text"},
       }) {
    SCOPED_TRACE(c.name);
    // An empty name stands for imp and "nokey" for the table without a key; anything else goes
    // into the path as it is.
    std::string table = c.table.empty() ? table_ : c.table == "nokey" ? nokey_ : c.table;
    Reply r = Import(table, c.csv, c.meta, c.viewer ? viewer_token_ : admin_token_);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    EXPECT_EQ(r.Code(), c.code) << r.raw.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message);
    }
    EXPECT_THAT(Labels(), ElementsAre("kept"));
  }
  // Without a token the request is refused before the table changes; a row let in here would make
  // the import below fail on its duplicate key.
  EXPECT_EQ(Import(table_, good, kMapped, "").status, 401);

  Reply ok = Import(table_, good, kMapped, admin_token_);
  ASSERT_EQ(ok.status, 200) << ok.raw.body;
  EXPECT_EQ(ok.raw.body, "{\"rows_imported\":2}\n");
  Reply listed = Get("/api/v1/tables/" + table_ + "/records?sort=id");
  EXPECT_THAT(listed.Column("Name"), ElementsAre("kept", "two", "three"));
  // The empty count of row three arrives as null, not as 0.
  EXPECT_THAT(listed.Column("n"), ElementsAre("0", "2", "null"));
}

INSTANTIATE_TEST_SUITE_P(Databases, TableCSVImportTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

// A server whose uploads are capped at MAX_UPLOAD_MB=1.
class TableCSVImportCapTest : public TableCSVImportTest {
 protected:
  // One megabyte here is 1048576 bytes, the figure the refusal message names.
  void Configure(config::ServerConfig& cfg) override { cfg.max_upload_mb = 1; }
};

// The configured cap reaches the import: a file that would import fine is
// refused once the form is over 1 MiB, and no row of it lands.
TEST_P(TableCSVImportCapTest, UploadsOverTheConfiguredCapAreRefused) {
  std::string csv = "key,title,count,skip\n";
  // Adds rows until the CSV alone is larger than 1 MiB, before the form adds its own bytes. Keys
  // start at 2 because 1 is taken, so size is the only reason to refuse the file.
  for (int id = 2; csv.size() <= (size_t{1} << 20); ++id) {
    csv += fmt::format("{},row {},{},x\n", id, id, id);
  }
  Reply r = Import(table_, csv, kMapped, admin_token_);
  EXPECT_EQ(r.status, 413) << r.raw.body;
  EXPECT_EQ(r.Code(), "file_too_large");
  EXPECT_EQ(r.Message(), "the uploaded .csv file exceeds the maximum size of 1048576 bytes");
  EXPECT_THAT(Labels(), ElementsAre("kept"));
}

// Runs the cap test alone: the inherited fixture does not bring along the tests defined on its
// parent suite.
INSTANTIATE_TEST_SUITE_P(SQLite, TableCSVImportCapTest, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing
