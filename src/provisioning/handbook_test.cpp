/*
 * Exercises the handbook installation from the file on disk to the registered source, the wiki
 * view of each language table and the marker. The tests call Install, Skip, ExtractTo or Bootstrap
 * and then read back both the metadata and the file. They cover repeated, declined and deleted
 * installations, a file that was there before, and an attempt that failed halfway. Steps within
 * one test build on the state left by the steps before them, so their order matters.
 */
#include "provisioning/handbook.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/provisioning_fixture.h"
#include "testing/sqlite_file.h"

namespace oxvane::provisioning {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Binary mode keeps the bytes unchanged for comparison with the embedded ones. A file that cannot
// be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent directories, so a test can place a file before the installation has made its
// data directory. The temporary stream closes at the end of its statement, so the bytes are
// written out before the caller goes on. Existing content is replaced.
void WriteAll(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The first row of `sql` on the file.
std::string QueryOnFile(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows = oxvane::testing::QuerySQLiteFile(path, sql);
  // No rows and an empty first value both give "", so queries should expect a text that is not
  // empty.
  return rows.empty() ? "" : rows[0];
}

class HandbookTest : public ProvisioningTest {
 protected:
  // The returned object only views full_handbook_, so that string must not change while the
  // handbook is in use.
  Handbook Full() { return Handbook(full_handbook_); }

  // How one language table of the registered handbook is configured.
  void ExpectConfigured(const std::string& data_source_id, const std::string& table) {
    SCOPED_TRACE(table);
    std::optional<std::string> table_id;
    for (const auto& t :
         metastore::Must(api_->meta.ListTablesForDataSource(ctx_, data_source_id))) {
      if (t.table_name == table) table_id = t.id;
    }
    // A failed ASSERT leaves only this helper, not the test that called it. SCOPED_TRACE above
    // names the table in the failure message.
    ASSERT_TRUE(table_id.has_value());
    std::map<std::string, metastore::MetaColumn> cols;
    for (auto& c : metastore::Must(api_->meta.ListColumnsForTable(ctx_, *table_id))) {
      cols[c.column_name] = c;
    }
    // operator[] makes an empty entry for a missing column, so its absence shows up as a failed
    // comparison here rather than as a crash.
    EXPECT_EQ(cols["title"].ui_type.text(), "text");
    EXPECT_EQ(cols["sort_order"].ui_type.text(), "decimal");
    EXPECT_EQ(cols["document"].display_format, "markdown");
    EXPECT_EQ(cols["document"].format_config, "{}");
    std::vector<metastore::View> views = metastore::Must(api_->views.ListForTable(ctx_, *table_id));
    // Exactly one view: a retry that created a second "Wiki" instead of updating the first would
    // fail here.
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].name, "Wiki");
    EXPECT_EQ(views[0].view_type, "wiki");
    EXPECT_TRUE(views[0].is_default);
    EXPECT_EQ(views[0].position, 0);
    ASSERT_TRUE(views[0].module_config.has_value());
    EXPECT_THAT(*views[0].module_config,
                UnorderedElementsAre(Pair("title_column_id", cols["title"].id),
                                     Pair("document_column_id", cols["document"].id),
                                     Pair("parent_column_id", cols["parent_id"].id),
                                     Pair("order_column_id", cols["sort_order"].id)));
  }
};

TEST_F(HandbookTest, InstallsOnceAsAWikiPerLanguage) {
  Result<bool> installed = Full().Install(ctx_, Deps());
  ASSERT_TRUE(installed.ok()) << installed.status().message();
  EXPECT_TRUE(*installed);
  EXPECT_TRUE(Marked());
  std::vector<metastore::DataSource> sources = DataSources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].name, "Handbuch");
  EXPECT_EQ(sources[0].db_type, sql::DbType::kSQLite);
  EXPECT_EQ(sources[0].file_path, dir_.File("sqlite") + "/manual.db");
  EXPECT_EQ(sources[0].status, "ready");
  // Reads a row through the registered path, which shows that the content arrived and that a table
  // name with a non-ASCII letter survived.
  EXPECT_EQ(QueryOnFile(sources[0].file_path, "SELECT document FROM \"Français\" WHERE id = 3"),
            "Text of **second**.");
  for (const handbook::Language& lang : handbook::kLanguages) {
    ExpectConfigured(sources[0].id, std::string(lang.table));
  }

  // Installed before: nothing is done again.
  installed = Full().Install(ctx_, Deps());
  ASSERT_TRUE(installed.ok());
  // False tells a call that found the marker from one that did the work, though both succeed.
  EXPECT_FALSE(*installed);
  EXPECT_EQ(DataSources().size(), 1u);
  ExpectConfigured(sources[0].id, "Deutsch");
}

TEST_F(HandbookTest, AnExistingFileIsRegisteredAsItIs) {
  // An older handbook, or one the user changed, stays what it is.
  const std::string older = FixtureHandbook(dir_.path());
  const std::string path = dir_.File("sqlite/manual.db");
  WriteAll(path, older);
  // The edit makes this file differ from the embedded one, so replacing it during Install would be
  // noticed below.
  oxvane::testing::ExecSQLiteFile(path,
                                  "UPDATE \"English\" SET title = 'Edited by hand' WHERE id = 1");

  ASSERT_TRUE(Full().Install(ctx_, Deps()).ok());
  EXPECT_EQ(QueryOnFile(path, "SELECT title FROM \"English\" WHERE id = 1"), "Edited by hand");
  ASSERT_EQ(DataSources().size(), 1u);
  ExpectConfigured(DataSources()[0].id, "English");
}

TEST_F(HandbookTest, SkippedOrDeletedHandbookNeverComesBack) {
  OX_ASSERT_OK(Handbook::Skip(ctx_, *marker_));
  EXPECT_TRUE(Marked());
  OX_ASSERT_OK(Handbook::Skip(ctx_, *marker_));  // recorded once, no error
  Result<bool> installed = Full().Install(ctx_, Deps());
  ASSERT_TRUE(installed.ok());
  EXPECT_FALSE(*installed);
  EXPECT_THAT(DataSources(), IsEmpty());
  // Install returns on the marker before it extracts, so a declined handbook leaves no file
  // either.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("sqlite/manual.db")));

  // Installed, then deleted through the API: the next install does nothing.
  Exec("DELETE FROM manual_handbook_bootstrap");
  // With the marker row removed the instance counts as unhandled again, so this call really
  // installs.
  ASSERT_TRUE(Full().Install(ctx_, Deps()).ok());
  auto [admin, token] = Admin();
  http::Handler router = api_->Router();
  const std::string id = DataSources().at(0).id;
  http::ResponseRecorder del = Serve(router, "DELETE", "/api/v1/datasources/" + id, "", token);
  ASSERT_EQ(del.code(), 200) << del.body();
  // Deleting the data source does not remove the marker, and the marker alone decides whether
  // Install acts.
  installed = Full().Install(ctx_, Deps());
  ASSERT_TRUE(installed.ok());
  EXPECT_FALSE(*installed);
  EXPECT_THAT(DataSources(), IsEmpty());
}

TEST_F(HandbookTest, MissingTableFailsUnrecordedAndTheRetryTakesUpTheSameSource) {
  // Takes the first four of the five languages, which leaves out "Italiano", the last in
  // kLanguages order. Provision therefore configures four tables before it fails.
  const std::string without_italian = FixtureHandbook(
      dir_.path(), {handbook::kLanguages.begin(), handbook::kLanguages.begin() + 4});
  Result<bool> first = Handbook(without_italian).Install(ctx_, Deps());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.status().message(), "synced handbook data source has no \"Italiano\" table");
  EXPECT_FALSE(Marked());
  std::vector<metastore::DataSource> sources = DataSources();
  ASSERT_EQ(sources.size(), 1u);
  // The four tables before it were configured.
  for (const char* table : {"Deutsch", "English", "Español", "Français"}) {
    ExpectConfigured(sources[0].id, table);
  }

  // The file gains its missing table; the next start finishes the job on the
  // source registered before, without a second "Handbuch".
  oxvane::testing::ExecSQLiteFile(
      sources[0].file_path,
      "CREATE TABLE \"Italiano\" (id INTEGER PRIMARY KEY, title VARCHAR(255) NOT NULL, "
      "document TEXT NOT NULL, parent_id INTEGER REFERENCES \"Italiano\"(id), "
      "sort_order REAL NOT NULL)");
  MakeServices(full_handbook_);
  // The file on disk is kept, so the full bytes passed here are not written. The Italian table
  // comes from the statement above.
  Result<bool> retry = Full().Install(ctx_, Deps());
  ASSERT_TRUE(retry.ok()) << retry.status().message();
  EXPECT_TRUE(*retry);
  EXPECT_TRUE(Marked());
  std::vector<metastore::DataSource> after = DataSources();
  ASSERT_EQ(after.size(), 1u);
  // The unchanged id shows that the earlier source was synced again, not deleted and registered
  // anew.
  EXPECT_EQ(after[0].id, sources[0].id);
  for (const handbook::Language& lang : handbook::kLanguages) {
    ExpectConfigured(after[0].id, std::string(lang.table));
  }
}

TEST_F(HandbookTest, ExtractWritesOnceAndNamesItsFailures) {
  const std::string dir = dir_.File("a/b");
  Result<std::string> path = Full().ExtractTo(dir);
  ASSERT_TRUE(path.ok()) << path.status().message();
  EXPECT_EQ(*path, dir + "/manual.db");
  EXPECT_EQ(ReadAll(*path), full_handbook_);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // umask() can be read only by setting it, hence the second call that restores the value. The
  // mask trims the requested modes: with 077 the file gets 0600 instead of 0644 and the directory
  // 0700 instead of 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  // Only the handbook is left behind, no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  // Whatever is there stays, even a directory; a build without the handbook
  // still hands out what exists.
  WriteAll(*path, "not even a database");
  // ExtractTo tests only whether something exists, not what it holds, so even these bytes count as
  // the handbook.
  EXPECT_EQ(*Full().ExtractTo(dir), *path);
  EXPECT_EQ(*Handbook("").ExtractTo(dir), *path);
  EXPECT_EQ(ReadAll(*path), "not even a database");

  // A plain file where a directory is needed: mkdir answers EEXIST and stat then finds no
  // directory. The expected error names "plain" and not "plain/sub", because the walk stops at the
  // first part that fails.
  WriteAll(dir_.File("plain"), "x");
  struct Case {
    std::string name;
    Handbook handbook;
    std::string dir;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"directory below a file", Full(), dir_.File("plain/sub"),
       "create " + dir_.File("plain/sub") + ": mkdir " + dir_.File("plain") + ": not a directory"},
      {"nothing embedded", Handbook(""), dir_.File("empty"),
       "read embedded manual.db: the handbook is not part of this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = c.handbook.ExtractTo(c.dir);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
  }
}

TEST_F(HandbookTest, BootstrapLogsWhatHappened) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // The cases share one database and must stay in this order. The first leaves no trace. The
  // second carries one language, so it registers a source, fails at "English" and sets no marker.
  // The third takes up that source and sets the marker, and the fourth finds the marker and logs
  // nothing.
  const std::vector<Case> cases = {
      {"not in this build",
       "",
       {"manualdb: built-in handbook not available in this build -- not installed"}},
      {"fails",
       FixtureHandbook(dir_.path(), {handbook::kLanguages[0]}),
       {"manualdb: could not provision built-in handbook (will retry on next start): synced "
        "handbook data source has no \"English\" table"}},
      {"installed", full_handbook_, {"manualdb: built-in handbook provisioned (5 languages)"}},
      {"installed before", full_handbook_, {}},
  };
  // The file is removed each time because an existing one is never replaced. Otherwise the third
  // case would meet the one-language file of the second and fail as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each start finds the file the case brings.
    std::filesystem::remove(dir_.File("sqlite/manual.db"));
    MakeServices(c.bytes);
    CapturedLog log;
    Handbook(c.bytes).Bootstrap(ctx_, Deps());
    // Compares the whole list of matching lines, so an extra message fails too, and the empty list
    // demands silence.
    EXPECT_EQ(log.With("manualdb: "), c.lines);
  }
  EXPECT_TRUE(Marked());
  // The failed start's registration was taken up, not doubled.
  EXPECT_EQ(DataSources().size(), 1u);
}

}  // namespace
}  // namespace oxvane::provisioning
