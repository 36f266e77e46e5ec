// The CSV import into an existing table against SQLite, PostgreSQL and MariaDB.

#include "api/datasources/csv_table_import.h"

#include <gtest/gtest.h>

#include "datasource/open_pool.h"
#include "testing/sql_tools_fixture.h"

namespace oxvane::handlers::datasource_testing {
namespace {

// Runs each test once per database name listed at the end of the file. Import calls
// ImportCSVIntoTable directly, without the route or the record-write gate, so the tests build the
// EditableTable themselves. bare_ names the table under test: Editable and Rows read it, so a test
// sets it first, either through MakeTable or by hand.
class CsvTableImportTest : public SqlToolsTest {
 protected:
  // A table made by the CSV table creation (key "id" created by the system),
  // as the record-write gate would hand it over.
  EditableTable MakeTable() {
    bare_ = Bare("into");
    Table("into");
    const std::string schema = db_type_ == "postgres" ? schema_ : "";
    // The upload carries one record (first,1), so tests that start from MakeTable count from 1:
    // importing two more gives Rows() == 3.
    Answer a = Upload(
        &CsvImportHandler::CreateTableFromCSV, "/csv-import/tables",
        MultipartBody("x.csv", "label,n\nfirst,1\n",
                      {{"meta", fmt::format(R"({{"schema_name":"{}","table_name":"{}",)"
                                            R"("columns":[{{"name":"label","ui_type":"text"}},)"
                                            R"({{"name":"n","ui_type":"number"}}]}})",
                                            schema, bare_)}}));
    EXPECT_EQ(a.status, 201) << a.raw;
    return Editable();
  }

  // The table `bare_` as the catalogue holds it.
  EditableTable Editable() {
    Stored s = Catalogue(id_);
    EditableTable t;
    // The catalogue is keyed by schema and table name, so the table has to be in the metadata
    // before this is called.
    t.table = s.tables[schema_ + "." + bare_];
    for (auto& [name, c] : s.columns[schema_ + "." + bare_]) {
      // The key column goes into writable too, which lets a test map "id" as a target.
      t.writable.push_back(c);
      if (c.is_primary_key) t.pk = c;
    }
    auto ds = metastore::Must(ds_repo_->Get(ctx_, id_));
    auto pool = datasource::OpenPool(ctx_, *manager_, key_, *ds);
    EXPECT_TRUE(pool.ok()) << pool.status().message();
    t.pool = *pool;
    t.dialect = *query::DialectFor(db_type_);
    return t;
  }

  Answer Import(const EditableTable& t, std::string csv, std::string meta) {
    http::Request req =
        http::MakeRequest("POST", "/tables/" + t.table.id + "/csv-import",
                          MultipartBody("in.csv", csv, {{"meta", std::move(meta)}}));
    // The boundary must be the one MultipartBody puts between the parts, or the upload cannot be
    // split.
    req.headers.Set("Content-Type", "multipart/form-data; boundary=BoUnDaRy");
    auth::WithUser(req, admin_);
    http::ResponseRecorder rec;
    // The import writes its own success answer but returns failures as a Status; passing that to
    // WriteFailure puts either outcome into `rec`.
    wire::WriteFailure(rec, ImportCSVIntoTable(req, rec, t, *audit_, kDefaultMaxUploadBytes));
    return Recorded(rec);
  }

  int64_t Rows() {
    // SQLite tables are addressed by the bare name, the other databases by schema and name.
    return UserCount("SELECT count(*) FROM " +
                     (db_type_ == "sqlite" ? bare_ : schema_ + "." + bare_));
  }

  std::string bare_;
};

TEST_P(CsvTableImportTest, MapsByEffectiveNameAndGeneratesKeys) {
  EditableTable t = MakeTable();
  // Changes just this copy of the column, which is the one Import hands over. The mapping below
  // can then say "Label" while the database column stays "label".
  for (auto& c : t.writable) {
    if (c.column_name == "label") c.display_name = "Label";
  }
  // Covers three things at once: headers that differ from the column names, an empty cell (the
  // Count of "third"), and a column skipped through a null target.
  Answer a = Import(t, "Name,Count,Ignored\nsecond,2,x\nthird,,y\n",
                    R"({"mappings":[{"csv_column":"Name","target_column":"Label"},)"
                    R"({"csv_column":"Count","target_column":"n"},)"
                    R"({"csv_column":"Ignored","target_column":null}]})");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Compared as raw text to show that audit_log_warning is absent, not merely empty.
  EXPECT_EQ(a.raw, "{\"rows_imported\":2}\n");
  EXPECT_EQ(Rows(), 3);
  // The existing record plus two imported ones with different keys make 3; a generated key that
  // repeated another would lower the count.
  EXPECT_EQ(UserCount("SELECT count(DISTINCT id) FROM " +
                      (db_type_ == "sqlite" ? bare_ : schema_ + "." + bare_)),
            3);
  auto audit = AuditEntries();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back().action, "csv_import");
  EXPECT_EQ(audit.back().details, "2 rows imported via CSV");
}

// Bytes come in as the "\\x" hex text the answers and the export give them
// and are stored as bytes; a cell that is no such text names its row.
TEST_P(CsvTableImportTest, BinaryCellsAreTheirHexText) {
  const std::string bytes = db_type_ == "postgres"  ? "BYTEA"
                            : db_type_ == "mariadb" ? "VARBINARY(16)"
                                                    : "BLOB";
  bare_ = Bare("bin");
  ASSERT_EQ(RunSQL("CREATE TABLE " + Table("bin") + " (id INTEGER PRIMARY KEY, data " + bytes + ")")
                .status,
            200);
  EditableTable t = Editable();
  // Mapping "id" takes the keys from the file, so none are generated for this table.
  const std::string meta = R"({"mappings":[{"csv_column":"id","target_column":"id"},)"
                           R"({"csv_column":"data","target_column":"data"}]})";
  // The C++ literal holds a single backslash, so the cell reads \xdeadbeef. The second record has
  // an empty data cell, expected as NULL.
  Answer a = Import(t, "id,data\n1,\\xdeadbeef\n2,\n", meta);
  ASSERT_EQ(a.status, 200) << a.raw;
  const std::string table = db_type_ == "sqlite" ? bare_ : schema_ + "." + bare_;
  // Four bytes if the hex was decoded; kept as text, the cell would be ten characters long.
  EXPECT_EQ(UserCount("SELECT count(*) FROM " + table + " WHERE length(data) = 4"), 1);
  EXPECT_EQ(UserCount("SELECT count(*) FROM " + table + " WHERE data IS NULL"), 1);
  // The header counts as row 1, so the first record is row 2. "beef" is valid hex but lacks the \x
  // prefix.
  admin_testing::ExpectError(
      Import(t, "id,data\n3,beef\n", meta), 400, "row_import_failed",
      "row 2, column \"data\": a binary value is \\x followed by two hex digits per byte", false);
  // The two records of the first import remain and the refused one left nothing behind.
  EXPECT_EQ(Rows(), 2);
}

// Dates and times land in the form record writes store them, so that a
// filter finds imported and written records alike (SQLite keeps them as text).
TEST_P(CsvTableImportTest, TimesAreStoredAsRecordWritesStoreThem) {
  const std::string stamp = db_type_ == "postgres" ? "TIMESTAMP" : "DATETIME";
  bare_ = Bare("times");
  ASSERT_EQ(RunSQL("CREATE TABLE " + Table("times") + " (id INTEGER PRIMARY KEY, d DATE, t " +
                   stamp + ")")
                .status,
            200);
  EditableTable t = Editable();
  // The time carries an offset: 12:00 at +02:00 is 10:00 in UTC, the value looked for below.
  Answer a = Import(t, "id,d,t\n1,2024-03-10,2024-01-01T12:00:00+02:00\n",
                    R"({"mappings":[{"csv_column":"id","target_column":"id"},)"
                    R"({"csv_column":"d","target_column":"d"},)"
                    R"({"csv_column":"t","target_column":"t"}]})");
  ASSERT_EQ(a.status, 200) << a.raw;
  const std::string table = db_type_ == "sqlite" ? bare_ : schema_ + "." + bare_;
  // On SQLite this compares text, so the "T" and the missing offset matter as much as the time
  // itself.
  EXPECT_EQ(UserCount("SELECT count(*) FROM " + table +
                      " WHERE d = '2024-03-10' AND t = '2024-01-01T10:00:00'"),
            1);
}

// The cases share one table, which works because none of them may leave a record behind; the count
// after the loop checks them all together.
TEST_P(CsvTableImportTest, MappingErrorsAndAllOrNothing) {
  EditableTable t = MakeTable();
  struct Case {
    std::string csv;
    std::string meta;
    std::string code;
    std::string message;
  };
  // The first five cases fail before a transaction begins. The last two fail in the middle of the
  // insert, after good records: with the header as row 1, "z,three" is row 4 and follows two valid
  // ones, so a partial import would show up in the row count.
  const std::vector<Case> cases = {
      {"a\n1\n", "{", "invalid_body", "\"meta\" field is not valid JSON"},
      {"a\n1\n", R"({"mappings":[{"csv_column":"a","target_column":"nope"}]})", "invalid_field",
       "unknown target column: \"nope\""},
      {"a,b\n1,2\n",
       R"({"mappings":[{"csv_column":"a","target_column":"n"},{"csv_column":"b","target_column":"n"}]})",
       "invalid_field", "target column \"n\" is mapped more than once"},
      {"a\n1\n", R"({"mappings":[{"csv_column":"zz","target_column":"n"}]})", "invalid_field",
       "unknown CSV column: \"zz\""},
      {"a\n1\n", R"({"mappings":[{"csv_column":"a","target_column":""}]})", "empty_mapping",
       "at least one column must be mapped"},
      {"a,b\nx,1\ny,2\nz,three\nw,4\n",
       R"({"mappings":[{"csv_column":"a","target_column":"label"},{"csv_column":"b","target_column":"n"}]})",
       "row_import_failed", "row 4, column \"n\": \"three\" is not a whole number"},
      {"a,b\nx,1\ny\n",
       R"({"mappings":[{"csv_column":"a","target_column":"label"},{"csv_column":"b","target_column":"n"}]})",
       "row_import_failed", "row 3 has 1 fields, expected 2"},
  };
  for (const Case& c : cases) {
    Answer a = Import(t, c.csv, c.meta);
    admin_testing::ExpectError(a, 400, c.code, c.message, false);
  }
  EXPECT_EQ(Rows(), 1);  // only the record of the table creation
}

TEST_P(CsvTableImportTest, AFailedAuditEntryDoesNotHideCommittedRows) {
  EditableTable t = MakeTable();
  // Without its table the audit entry cannot be written, while the import itself, which does not
  // touch audit_log, still commits.
  ASSERT_TRUE(db_->Exec(ctx_, "ALTER TABLE audit_log RENAME TO audit_log_gone").ok());
  Answer a = Import(t, "a\nz\n", R"({"mappings":[{"csv_column":"a","target_column":"label"}]})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.as_object().at("rows_imported"), 1);
  // rfind with position 0 tests for a prefix; what follows is the message of the database and is
  // not compared.
  EXPECT_EQ(
      a.Text("audit_log_warning")
          .rfind("rows were imported, but this action could not be recorded in the audit log: ", 0),
      0u)
      << a.raw;
  // One record from MakeTable and the imported one: the failed audit entry undid nothing.
  EXPECT_EQ(Rows(), 2);
  ASSERT_TRUE(db_->Exec(ctx_, "ALTER TABLE audit_log_gone RENAME TO audit_log").ok());
}

INSTANTIATE_TEST_SUITE_P(Databases, CsvTableImportTest,
                         ::testing::Values("sqlite", "postgres", "mariadb"), DbName);

}  // namespace
}  // namespace oxvane::handlers::datasource_testing
