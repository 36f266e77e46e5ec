// The SQL script import against SQLite, PostgreSQL and MariaDB.

#include <dirent.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "lib/base/strings.h"
#include "sqlimport/sqlimport.h"
#include "testing/sql_tools_fixture.h"

namespace oxvane::handlers::datasource_testing {
namespace {

using SqlImportTest = SqlToolsTest;

// Sends one script with its traps (a semicolon in a comment, an empty statement, a trailing
// comment) through the preview and checks text, kind and cut of each statement, then that no table
// came of it.
TEST_P(SqlImportTest, PreviewListsStatementsWithoutTouchingTheDatabase) {
  const std::string t = Table("p");
  // The 180 filler bytes carry the statement past the 200-byte preview limit: with the leading
  // comment it has 211 bytes plus the table name before the umlauts begin.
  std::string long_insert = "INSERT INTO " + t + " VALUES ('" + std::string(180, 'x') + "äöü')";
  std::string script = "-- seed\nCREATE TABLE " + t + " (v TEXT);\n/* c; */ " + long_insert +
                       ";\nselect 1;;\n-- trailing";
  Answer a = Upload(&SqlImportHandler::PreviewSQLImport, "/sql-import/preview",
                    MultipartBody("seed.sql", script));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.raw.rfind("{\"statements\":[", 0), 0u);  // keys in declared order
  ASSERT_EQ(a.List("statements").size(), 3u);
  EXPECT_EQ(a.body.as_object().at("total"), 3);
  const json::Object& first = a.List("statements")[0].as_object();
  EXPECT_EQ(first.at("index"), 0);
  EXPECT_EQ(first.at("kind"), "CREATE");
  EXPECT_EQ(first.at("is_read"), false);
  // A leading comment stays part of the statement's text, yet the kind above is read past it; the
  // separating semicolon is dropped.
  EXPECT_EQ(first.at("sql").as_string(), "-- seed\nCREATE TABLE " + t + " (v TEXT)");
  const json::Object& second = a.List("statements")[1].as_object();
  std::string sql = "/* c; */ " + long_insert;
  EXPECT_EQ(second.at("sql").as_string(), sql);
  // Cut at 200 bytes, backed off to a character boundary.
  std::string preview = std::string(second.at("preview").as_string());
  EXPECT_TRUE(IsValidUTF8(preview));
  // The ellipsis is three bytes in UTF-8 and is added after the cut, hence 200 + 3.
  EXPECT_LE(preview.size(), 200u + 3);
  EXPECT_EQ(preview.substr(preview.size() - 3), "…");
  // rfind at position 0 is a prefix test: without its ellipsis the preview must be the unchanged
  // start of the statement.
  EXPECT_EQ(sql.rfind(preview.substr(0, preview.size() - 3), 0), 0u);
  EXPECT_EQ(a.List("statements")[2].as_object().at("is_read"), true);
  EXPECT_FALSE(TableExists(Bare("p")));

  // A script of comments alone is a valid preview with an empty list, while the commit refuses it:
  // its counting pass ends at total 0 and returns before a connection is asked for.
  Answer none = Upload(&SqlImportHandler::PreviewSQLImport, "/sql-import/preview",
                       MultipartBody("c.sql", "-- only\n/* comments */"));
  EXPECT_EQ(none.raw, "{\"statements\":[],\"total\":0}\n");
  Answer commit = Upload(&SqlImportHandler::CommitSQLImport, "/sql-import",
                         MultipartBody("c.sql", "-- only\n/* comments */"));
  admin_testing::ExpectError(commit, 400, "empty_file",
                             "the uploaded file contains no SQL statements", false);
}

// Follows a successful import to its end: the answer, the committed rows, the refreshed catalogue
// and the audit entry.
TEST_P(SqlImportTest, CommitRunsEverythingAuditsAndRefreshes) {
  const std::string t = Table("ok");
  // The semicolon inside 'a;b' must not split the INSERT, and the UPDATE has no closing semicolon,
  // so it is counted only if the splitter also emits what is left at the end of the file.
  std::string script = "CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, v VARCHAR(10));\n" +
                       "INSERT INTO " + t + " VALUES (1, 'a;b'), (2, 'c');\n" + "SELECT * FROM " +
                       t + ";\n" + "UPDATE " + t + " SET v = 'd' WHERE id = 2";
  Answer a = Upload(&SqlImportHandler::CommitSQLImport, "/sql-import",
                    MultipartBody("dir/seed.sql", script));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.as_object().at("total"), 4);
  EXPECT_EQ(a.body.as_object().at("succeeded"), 4);
  EXPECT_EQ(a.body.as_object().at("failed"), 0);
  EXPECT_FALSE(a.body.as_object().contains("rolled_back"));
  const auto& r = a.List("results");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_NE(a.raw.find(R"({"index":1,"kind":"INSERT","status":"ok","rows_affected":2})"),
            std::string::npos)
      << a.raw;
  // A read never sets rows_affected, so the key is missing rather than 0.
  EXPECT_NE(a.raw.find(R"({"index":2,"kind":"SELECT","status":"ok"})"), std::string::npos);
  // The brace right after "failed" shows that rolled_back and the three warnings are left out when
  // unset.
  EXPECT_NE(a.raw.find(R"(],"total":4,"succeeded":4,"failed":0})"), std::string::npos);
  // Row 1 keeps 'a;b' whole and row 2 was changed from 'c' to 'd'; a count of 2 needs both the
  // unsplit literal and the committed UPDATE.
  EXPECT_EQ(UserCount("SELECT count(*) FROM " + t + " WHERE v IN ('a;b', 'd')"), 2);
  // The test asks for no synchronisation itself; the table is in the catalogue because the handler
  // resyncs after the commit.
  EXPECT_TRUE(Catalogue(id_).tables.count(schema_ + "." + Bare("ok")));
  auto audit = AuditEntries();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "sql_import");
  // The upload was named "dir/seed.sql"; the audit entry takes the base name only.
  EXPECT_EQ(audit[0].target, "seed.sql");
  EXPECT_EQ(audit[0].details, "seed.sql: 4 Statements, 4 erfolgreich, 0 fehlgeschlagen");
}

// The settings a dump sets for itself end with the import's connection.
TEST_P(SqlImportTest, ADumpsSessionSettingsEndWithTheImport) {
  auto probe = SessionChange();
  if (!probe) GTEST_SKIP() << "an SQLite connection's session is the process's own";
  // Repeated because a setting left behind on a pooled connection need not show in the very next
  // read.
  for (int i = 0; i < 3; ++i) {
    Answer a = Upload(&SqlImportHandler::CommitSQLImport, "/sql-import",
                      MultipartBody("dump.sql", probe->change + ";\n"));
    ASSERT_EQ(a.status, 200) << a.raw;
    Answer read = RunSQL(probe->read);
    ASSERT_EQ(read.status, 200) << read.raw;
    // The read runs as a request of its own after the import and must see the value of a fresh
    // session, which the handler secures with CloseConnectionAfterUse.
    EXPECT_EQ(json::Write(read.List("rows")[0]), probe->fresh);
  }
}

TEST_P(SqlImportTest, AFailingStatementRollsTheImportBack) {
  const std::string t = Table("keep");
  // The table is made outside the script, so the import runs no DDL and rollback_warning must stay
  // away on MariaDB too.
  OX_ASSERT_OK(user_->ExecScript(ctx_, "CREATE TABLE " + t + " (id INTEGER PRIMARY KEY)"));
  // The third INSERT repeats key 1 and fails at index 2; the fourth would succeed on its own and
  // shows that nothing runs after a failure.
  std::string script = "INSERT INTO " + t + " VALUES (1);\nINSERT INTO " + t + " VALUES (2);\n" +
                       "INSERT INTO " + t + " VALUES (1);\nINSERT INTO " + t + " VALUES (3);";
  Answer a =
      Upload(&SqlImportHandler::CommitSQLImport, "/sql-import", MultipartBody("x.sql", script));
  // A failed statement is still a 200: the request was carried out, and the outcome stands in the
  // results and in rolled_back.
  ASSERT_EQ(a.status, 200) << a.raw;
  const json::Object& o = a.body.as_object();
  EXPECT_EQ(o.at("rolled_back"), true);
  // Statements that ran before the failure count as succeeded although the rollback undoes them;
  // the skipped one is in neither count.
  EXPECT_EQ(o.at("succeeded"), 2);
  EXPECT_EQ(o.at("failed"), 1);
  EXPECT_FALSE(o.contains("rollback_warning"));
  const auto& r = a.List("results");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[2].as_object().at("status"), "error");
  EXPECT_FALSE(std::string(r[2].as_object().at("error").as_string()).empty());
  EXPECT_EQ(r[3].as_object().at("status"), "skipped");
  EXPECT_EQ(UserCount("SELECT count(*) FROM " + t), 0);  // nothing half-imported
  auto audit = AuditEntries();
  ASSERT_EQ(audit.size(), 1u);
  // Only the start is compared, since the text after "#3: " is the database's own message. The
  // summary numbers statements from 1, the results from 0.
  EXPECT_EQ(audit[0].details.rfind("x.sql: 4 Statements, 2 erfolgreich, 1 fehlgeschlagen; #3: ", 0),
            0u)
      << audit[0].details;
}

// The script creates its own table and fails at the repeated key in statement 3, so the rollback
// has DDL to undo.
TEST_P(SqlImportTest, DDLBeforeAFailureIsUndoneWhereTheDatabaseAllowsIt) {
  const std::string t = Table("ddl");
  std::string script = "CREATE TABLE " + t + " (id INTEGER PRIMARY KEY);\nINSERT INTO " + t +
                       " VALUES (1);\nINSERT INTO " + t + " VALUES (1);";
  Answer a =
      Upload(&SqlImportHandler::CommitSQLImport, "/sql-import", MultipartBody("d.sql", script));
  ASSERT_EQ(a.status, 200) << a.raw;
  const json::Object& o = a.body.as_object();
  EXPECT_EQ(o.at("rolled_back"), true);
  if (db_type_ == "mariadb") {
    // DDL commits at once there; the answer says what stayed.
    EXPECT_TRUE(TableExists(Bare("ddl")));
    ASSERT_TRUE(o.contains("rollback_warning")) << a.raw;
    // The failure has index 2, which as a number counted from 1 is also the last statement before
    // it, hence "#1 to #2".
    EXPECT_NE(std::string(o.at("rollback_warning").as_string()).find("#1 to #2"),
              std::string::npos);
  } else {
    EXPECT_FALSE(TableExists(Bare("ddl")));
    EXPECT_FALSE(o.contains("rollback_warning"));
  }
}

TEST_P(SqlImportTest, TransactionStatementsOfADumpAreTheImportsOwn) {
  const std::string t = Table("dump");
  std::string script = "BEGIN TRANSACTION;\nCREATE TABLE " + t + " (id INTEGER);\nINSERT INTO " +
                       t + " VALUES (1);\nCOMMIT;\nROLLBACK;";
  // "BEGIN TRANSACTION;" is 18 characters long, so substr(18) keeps the rest of the script. The
  // swap also covers the START kind next to BEGIN.
  if (db_type_ != "sqlite") script = "START TRANSACTION;" + script.substr(18);
  Answer a =
      Upload(&SqlImportHandler::CommitSQLImport, "/sql-import", MultipartBody("d.sql", script));
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& r = a.List("results");
  ASSERT_EQ(r.size(), 5u);
  // BEGIN or START and COMMIT are reported as "ok" without being sent to the database, so the
  // import's own transaction stays open across them.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i].as_object().at("status"), "ok") << i;
  // A bare ROLLBACK is refused as an error instead of being run, and that error makes the import
  // roll back.
  EXPECT_EQ(r[4].as_object().at("status"), "error");
  // The table is gone although the script said COMMIT before the failure. MariaDB is left out
  // because CREATE TABLE commits there at once.
  if (db_type_ != "mariadb") {
    EXPECT_FALSE(TableExists(Bare("dump")));
  }
}

TEST_P(SqlImportTest, UploadErrors) {
  Answer missing = Upload(&SqlImportHandler::PreviewSQLImport, "/sql-import/preview",
                          MultipartBody("", "", {{"other", "x"}}));
  admin_testing::ExpectError(missing, 400, "missing_file", "multipart field \"file\" is required",
                             false);
  Answer broken = Upload(&SqlImportHandler::CommitSQLImport, "/sql-import", "--BoUnDaRy\r\nnope");
  admin_testing::ExpectError(broken, 400, "invalid_body", "could not parse multipart form", false);
}

TEST_P(SqlImportTest, AStatementPastTheLimitRefusesTheScriptUnrun) {
  if (db_type_ != "sqlite") GTEST_SKIP() << "refused before any database is asked";
  const std::string t = Table("big");
  std::string script = "CREATE TABLE " + t + " (v TEXT);\nINSERT INTO " + t + " VALUES ('";
  // The literal alone is as long as the limit, so statement 2 exceeds it whatever the length of
  // the table name.
  script += std::string(sqlimport::kMaxStatementBytes, 'x') + "');\n";
  // Both routes split the whole file once before they write or run anything, so each can still
  // answer 413.
  for (auto [fn, path] : {std::pair{&SqlImportHandler::PreviewSQLImport, "/sql-import/preview"},
                          std::pair{&SqlImportHandler::CommitSQLImport, "/sql-import"}}) {
    Answer a = Upload(fn, path, MultipartBody("big.sql", script));
    admin_testing::ExpectError(a, 413, "statement_too_large", "statement #2 is larger than 16 MiB",
                               false);
  }
  EXPECT_FALSE(TableExists(Bare("big")));
  // The refusal returns before the audit entry is recorded.
  EXPECT_TRUE(AuditEntries().empty());
}

TEST_P(SqlImportTest, AScriptCannotAttachAnotherFile) {
  if (db_type_ != "sqlite") GTEST_SKIP() << "attaching files is SQLite's";
  const std::string t = Table("att");
  std::string script = "CREATE TABLE " + t + " (v TEXT);\nATTACH DATABASE '" +
                       dir_.File("meta.db") + "' AS meta;\nINSERT INTO " + t +
                       " SELECT password_hash FROM meta.users;";
  Answer a = Upload(&SqlImportHandler::CommitSQLImport, "/sql-import",
                    MultipartBody("attach.sql", script));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.as_object().at("rolled_back"), true);
  const json::Object& attach = a.List("results")[1].as_object();
  EXPECT_EQ(attach.at("status"), "error");
  // This is SQLite's own message for a denied action; the handler has no rule for ATTACH and only
  // passes the error on.
  EXPECT_EQ(attach.at("error"), "not authorized");
  // The INSERT after the failed ATTACH is skipped, and the CREATE before it is rolled back.
  EXPECT_FALSE(TableExists(Bare("att")));
}

INSTANTIATE_TEST_SUITE_P(Databases, SqlImportTest,
                         ::testing::Values("sqlite", "postgres", "mariadb"), DbName);

// A body of `size` bytes made on the fly: a multipart head, then filler.
class GeneratedBody : public http::BodySource {
 public:
  // The head counts towards `size`, and no closing boundary is ever sent.
  explicit GeneratedBody(uint64_t size) : left_(size) {
    head_ =
        "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.sql\"\r\n\r\n";
  }
  // Returns 0 once `size` bytes are handed out, which ends the body.
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
    for (size_t i = 0; i < k; ++i) {
      // After the head, a newline falls on each offset that leaves 63 when divided by 64 (127, 191
      // and so on), so the filler has short lines.
      buf[i] = sent_ < head_.size() ? head_[sent_] : (sent_ % 64 == 63 ? '\n' : 'x');
      ++sent_;
    }
    left_ -= k;
    return k;
  }

 private:
  std::string head_;
  uint64_t left_;
  // Offset in the whole body, kept between reads so that a small buffer continues the head where
  // it stopped.
  uint64_t sent_ = 0;
};

// Also returns 0 for a directory that cannot be opened, so a caller must know that it exists.
size_t Entries(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    n += name != "." && name != "..";
  }
  closedir(d);
  return n;
}

class UploadLimitTest : public DataSourceTest {};

// Sends 300 MiB against the limit of 209715200 bytes (200 MiB).
TEST_F(UploadLimitTest, A300MiBUploadIsRefusedAndLeavesNoTemporaryFile) {
  json::Object b;
  b["name"] = "lite";
  b["db_type"] = "sqlite";
  b["file_path"] = dir_.File("u.db");
  const std::string id = Register(b);
  const std::string spool = dir_.File("spool");
  ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
  const char* old = getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", spool.c_str(), 1);
  constexpr uint64_t kSize = uint64_t{300} << 20;
  // The second round declares -1 instead of the size, so the refusal cannot rest on the declared
  // length alone.
  for (int64_t declared : {static_cast<int64_t>(kSize), int64_t{-1}}) {
    http::Request req = http::MakeRequest("POST", "/datasources/" + id + "/sql-import");
    req.headers.Set("Content-Type", "multipart/form-data; boundary=BoUnDaRy");
    req.SetBody(std::make_unique<GeneratedBody>(kSize), declared);
    req.params = {{"id", id}};
    auth::WithUser(req, admin_);
    http::ResponseRecorder rec;
    RunRoute(*sql_import_, &SqlImportHandler::CommitSQLImport, req, rec);
    EXPECT_EQ(rec.code(), 413) << rec.body();
    EXPECT_NE(rec.body().find("\"file_too_large\""), std::string::npos);
    EXPECT_NE(rec.body().find("the uploaded .sql file exceeds the maximum size of 209715200 bytes"),
              std::string::npos);
    EXPECT_EQ(Entries(spool), 0u);
  }
  // The environment belongs to the whole process; a variable that was not set before is removed,
  // not left empty.
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace oxvane::handlers::datasource_testing
