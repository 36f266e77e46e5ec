/*
 * Covers making an empty SQLite database through the API and downloading one as a file, with real
 * files in the fixture's directory. The download tests look at the bytes sent as well as the
 * status: a copy taken during writes must open as a sound database, and a path that has come to
 * name an instance file must yield none of its content.
 */
#include "api/datasources/sqlite_file_handler.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "datasource/sync.h"
#include "lib/crypto/secret.h"
#include "lib/http/testing.h"
#include "lib/sql/sqlite.h"
#include "testing/datasource_handlers_fixture.h"

namespace oxvane::handlers::datasource_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

TEST_F(DataSourceTest, CreateSQLiteMakesASyncedEmptyDatabaseOnce) {
  // Both fields are wrong here; the missing name is reported because it is checked before the
  // filename.
  Answer missing = Do(&SQLiteFileHandler::CreateSQLite, "POST", "/datasources/sqlite",
                      R"({"filename":"../bad"})");
  EXPECT_EQ(missing.ErrorCode(), "missing_field");
  Answer bad = Do(&SQLiteFileHandler::CreateSQLite, "POST", "/datasources/sqlite",
                  R"({"name":"n","filename":" "})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.ErrorMessage(), "filename is required");

  // The blanks are trimmed and `.db` is added, so " notes " becomes `notes.db`. The later request
  // for `notes.db` therefore meets the same file and gets 409.
  Answer a = Do(&SQLiteFileHandler::CreateSQLite, "POST", "/datasources/sqlite",
                R"({"name":"Notes","filename":" notes "})");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.Text("status"), "ready");
  EXPECT_EQ(a.Text("file_path"), fs::absolute(dir_.File("sqlite/notes.db")).string());
  EXPECT_TRUE(a.body.get_object().at("last_introspected_at").is_string());
  EXPECT_TRUE(fs::exists(dir_.File("sqlite/notes.db")));

  Answer again = Do(&SQLiteFileHandler::CreateSQLite, "POST", "/datasources/sqlite",
                    R"({"name":"Other","filename":"notes.db"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.ErrorMessage(), "a database file named \"notes.db\" already exists");
  // The refused request left no record behind, since the handler looks for the file before it
  // registers anything.
  EXPECT_EQ(Count("data_sources"), 1);
}

TEST_F(DataSourceTest, DownloadIsAConsistentSnapshotWithUncheckpointedChanges) {
  std::string path = dir_.File("user.db");
  auto user = OpenUserDb(path);
  // A long-lived connection keeps the write-ahead log from being folded back.
  OX_ASSERT_OK(user->ExecScript(ctx_, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)"));
  std::string id = Register(SQLiteBody("u", path));

  // The writer keeps committing rows while the download runs. Its results are ignored, as an
  // insert that fails does not matter to this test.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      (void)user->Exec(Context::Background(), "INSERT INTO t VALUES (?)", {int64_t{i}});
    }
  });
  http::Request req = http::MakeRequest("GET", "/datasources/" + id + "/download");
  req.params = {{"id", id}};
  http::ResponseRecorder rec;
  RunRoute(*sqlite_files_, &SQLiteFileHandler::DownloadSQLite, req, rec);
  stop = true;
  writer.join();

  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.headers().Get("Content-Type"), "application/vnd.sqlite3");
  EXPECT_EQ(rec.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(rec.headers().Get("Content-Disposition"), "attachment; filename=\"user.db\"");
  EXPECT_EQ(rec.headers().Get("Content-Length"), std::to_string(rec.body().size()));
  // The body is written out and opened as a database, so that SQLite itself judges the copy. The
  // unnamed stream closes at the end of its statement, which flushes the bytes before the file is
  // opened.
  std::string copy_path = dir_.File("copy.db");
  std::ofstream(copy_path, std::ios::binary) << rec.body();
  auto copy = OpenUserDb(copy_path);
  auto check = copy->Query(ctx_, "PRAGMA integrity_check");
  ASSERT_TRUE(check.ok()) << check.status().message();
  EXPECT_EQ(sql::AsText(check->rows[0][0]), "ok");
  auto n = copy->Query(ctx_, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n.ok()) << n.status().message();
  // How many rows the writer got in is unknown, but the three committed before the download must
  // be there.
  EXPECT_GE(sql::AsInt(n->rows[0][0]), 3);
}

// The pool of a harmless file stays open while its path is turned into a
// link to one of the instance's own files: the download reads the path
// afresh, and must not hand out what it names now.
TEST_F(DataSourceTest, DownloadRefusesAPathSwappedForAnInstanceFile) {
  // The manager is replaced by one that knows `meta.db` and `.env` as instance files, and the
  // handlers are built again to use it.
  manager_ = datasource::NewManager(
      std::chrono::seconds(10), datasource::InstanceFiles(dir_.File("meta.db"), dir_.File(".env")));
  MakeHandler(false);
  std::ofstream(dir_.File(".env")) << "APP_ENCRYPTION_KEY=secret\n";
  const std::string path = dir_.File("user.db");
  OX_ASSERT_OK(OpenUserDb(path)->ExecScript(ctx_, "CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
  const std::string id = Register(SQLiteBody("u", path));
  ASSERT_EQ(Do(&SQLiteFileHandler::DownloadSQLite, "GET", "/x", "", {{"id", id}}).status, 200);

  for (const std::string& target :
       std::vector<std::string>{dir_.File("meta.db"), dir_.File(".env")}) {
    SCOPED_TRACE(target);
    // The link cannot be created while the path exists. On the second round this removes the
    // previous link and not its target.
    fs::remove(path);
    fs::create_symlink(target, path);
    Answer a = Do(&SQLiteFileHandler::DownloadSQLite, "GET", "/x", "", {{"id", id}});
    EXPECT_EQ(a.status, 500);
    // `snapshot_failed` and not `connection_failed`: the pool was still handed out, and the
    // refusal came from the check made for the copy.
    EXPECT_EQ(a.ErrorCode(), "snapshot_failed");
    EXPECT_THAT(a.ErrorMessage(), HasSubstr("refusing to open the metadata database"));
    // Every SQLite file with content begins with this text, so its absence shows that no database
    // was sent.
    EXPECT_THAT(a.raw, ::testing::Not(HasSubstr("SQLite format 3")));
  }
}

// The type is checked before a pool is requested, so the refusal needs no PostgreSQL server to
// answer.
TEST_F(DataSourceTest, DownloadRefusesServerSources) {
  std::string id = Register(PostgresBody());
  Answer a = Do(&SQLiteFileHandler::DownloadSQLite, "GET", "/x", "", {{"id", id}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.ErrorCode(), "not_sqlite");
  EXPECT_EQ(Do(&SQLiteFileHandler::DownloadSQLite, "GET", "/x", "", {{"id", "n"}}).status, 404);
}

}  // namespace
}  // namespace oxvane::handlers::datasource_testing
