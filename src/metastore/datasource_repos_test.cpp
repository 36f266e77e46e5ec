/*
 * Exercises the data source, remote connection and SQL snippet repositories against a migrated
 * metadata database. The fixture rebuilds the three repositories on the test's handle before each
 * test, and the tests write through them and read back through them, going to raw SQL where a
 * stored NULL must be seen or planted. Much of what is checked is how each repository reports a
 * missing row, since they differ: an error kind, a false flag or plain success.
 */
#include "metastore/datasource_repo.h"
#include "metastore/remote_connection_repo.h"
#include "metastore/sql_snippet_repo.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/meta_db.h"

namespace oxvane::metastore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Leaves host, port, database, username and ssl_mode at their defaults, which the empty-field test
// relies on. Both times get the same value, so a later change of updated_at alone is visible.
DataSource SqliteSource(std::string id, std::string created) {
  DataSource ds;
  ds.id = std::move(id);
  ds.name = "Files";
  ds.db_type = sql::DbType::kSQLite;
  ds.encrypted_password = "c2VjcmV0";
  ds.file_path = "/data/x.db";
  ds.status = "pending";
  ds.created_at = created;
  ds.updated_at = created;
  return ds;
}

class DataSourceRepoTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // Assigned only after the base SetUp, from which point db_ is used. No cache is passed, so
    // every read in these tests goes to the database.
    sources_ = DataSourceRepo(db_);
    remotes_ = RemoteConnectionRepo(db_);
    snippets_ = SqlSnippetRepo(db_);
  }
  // The null handles are placeholders that let the fixture be constructed; SetUp replaces them
  // before a test body runs.
  DataSourceRepo sources_{nullptr};
  RemoteConnectionRepo remotes_{nullptr};
  SqlSnippetRepo snippets_{nullptr};
};

TEST_F(DataSourceRepoTest, StoresEmptyFieldsAsEmptyAndMarksSynced) {
  OX_ASSERT_OK(sources_.Create(ctx_, SqliteSource("ds1", "2024-01-01T00:00:00Z")));
  std::optional<DataSource> ds = Must(sources_.Get(ctx_, "ds1"));
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->host, "");
  EXPECT_EQ(ds->port, 0);
  EXPECT_EQ(ds->database, "");
  EXPECT_EQ(ds->username, "");
  EXPECT_EQ(ds->status, "pending");
  EXPECT_FALSE(ds->last_introspected_at);
  // Both checks are needed: the first looks at the text, the second proves that the column holds
  // an empty string and not NULL, which the repository would refuse to read.
  EXPECT_EQ(sql::AsText(QueryValue("SELECT host FROM data_sources")), "");
  EXPECT_FALSE(sql::IsNull(QueryValue("SELECT host FROM data_sources")));

  OX_ASSERT_OK(sources_.MarkSynced(ctx_, "ds1", "2024-02-01T00:00:00Z", "2024-02-01T00:00:00Z"));
  // Succeeds without a matching row. The checks below also show that its "t" values did not reach
  // ds1.
  OX_ASSERT_OK(sources_.MarkSynced(ctx_, "unknown", "t", "t"));
  ds = Must(sources_.Get(ctx_, "ds1"));
  EXPECT_EQ(ds->status, "ready");
  EXPECT_EQ(ds->last_introspected_at, "2024-02-01T00:00:00Z");
  EXPECT_EQ(ds->updated_at, "2024-02-01T00:00:00Z");
  EXPECT_EQ(ds->created_at, "2024-01-01T00:00:00Z");
}

TEST_F(DataSourceRepoTest, ListsNewestFirstAndDeletesByKey) {
  EXPECT_THAT(Must(sources_.List(ctx_)), IsEmpty());
  OX_ASSERT_OK(sources_.Create(ctx_, SqliteSource("old", "2024-01-01T00:00:00Z")));
  OX_ASSERT_OK(sources_.Create(ctx_, SqliteSource("new", "2024-03-01T00:00:00Z")));
  std::vector<DataSource> list = Must(sources_.List(ctx_));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "new");
  // Both rows carry the name "Files" from SqliteSource, so only the ID has to be unique.
  EXPECT_EQ(list[0].name, list[1].name);  // duplicate names are allowed

  // The ID "old" is already stored, so the insert fails and the error carries the operation's
  // prefix.
  EXPECT_THAT(sources_.Create(ctx_, SqliteSource("old", "t")).message(),
              HasSubstr("insert data source: "));
  Status missing = sources_.Delete(ctx_, "ghost");
  EXPECT_TRUE(missing.Is(kErrDataSourceNotFound));
  // The whole message is compared: a missing row is reported without the "delete data source"
  // prefix.
  EXPECT_EQ(missing.message(), "data source not found");
  OX_EXPECT_OK(sources_.Delete(ctx_, "old"));
  EXPECT_FALSE(Must(sources_.Get(ctx_, "old")));
}

TEST_F(DataSourceRepoTest, ANullWrittenBehindTheStoreFailsTheRead) {
  OX_ASSERT_OK(sources_.Create(ctx_, SqliteSource("ds1", "t")));
  // Plants a NULL that the repository itself cannot write, because its username field is a plain
  // string. Without a WHERE it hits every row, here just ds1.
  Exec("UPDATE data_sources SET username = NULL");
  Result<std::optional<DataSource>> got = sources_.Get(ctx_, "ds1");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.status().message(), ::testing::StartsWith("get data source: "));
  Result<std::vector<DataSource>> list = sources_.List(ctx_);
  ASSERT_FALSE(list.ok());
  // The prefix tells the two paths apart: a single read fails under its operation's name, a list
  // under the name of its scan step.
  EXPECT_THAT(list.status().message(), ::testing::StartsWith("scan data source: "));
}

TEST_F(DataSourceRepoTest, RemoteConnectionsReportMissingRowsByFlag) {
  // Inserted out of alphabetical order, so the list below cannot pass by returning rows as they
  // were created.
  for (const char* name : {"beta", "Alpha", "gamma"}) {
    std::string id = std::string("rc-") + name;
    OX_ASSERT_OK(remotes_.Create(
        ctx_, RemoteConnection{id, name, "https://x", "enc", "abcdefgh", "t1", "t1"}));
  }
  std::vector<std::string> names;
  for (const RemoteConnection& rc : Must(remotes_.List(ctx_))) names.push_back(rc.name);
  EXPECT_THAT(names, ElementsAre("Alpha", "beta", "gamma"));

  // Carries the creation time "t9" on purpose, although the row was created at "t1".
  RemoteConnection changed{"rc-beta", "Beta", "https://y", "enc2", "12345678", "t9", "t2"};
  EXPECT_TRUE(Must(remotes_.Update(ctx_, changed)));
  std::optional<RemoteConnection> rc = Must(remotes_.Get(ctx_, "rc-beta"));
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->url, "https://y");
  EXPECT_EQ(rc->token_prefix, "12345678");
  // The "t9" passed in was ignored: an update replaces the contents and updated_at but keeps the
  // creation time.
  EXPECT_EQ(rc->created_at, "t1");
  EXPECT_EQ(rc->updated_at, "t2");

  // A missing row is a successful result holding false here, whereas DataSourceRepo::Delete
  // returns an error.
  changed.id = "ghost";
  EXPECT_FALSE(Must(remotes_.Update(ctx_, changed)));
  EXPECT_FALSE(Must(remotes_.Delete(ctx_, "ghost")));
  EXPECT_TRUE(Must(remotes_.Delete(ctx_, "rc-beta")));
  EXPECT_FALSE(Must(remotes_.Get(ctx_, "rc-beta")));
}

TEST_F(DataSourceRepoTest, SnippetsArePrivateToTheirOwner) {
  OX_ASSERT_OK(snippets_.Create(ctx_, SqlSnippet{"s1", "ds1", "ann", "first", "SELECT 1",
                                                 "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"}));
  OX_ASSERT_OK(snippets_.Create(ctx_, SqlSnippet{"s2", "ds1", "ann", "second", "SELECT 2",
                                                 "2024-01-02T00:00:00Z", "2024-01-02T00:00:00Z"}));
  OX_ASSERT_OK(snippets_.Create(ctx_, SqlSnippet{"s3", "ds1", "bob", "bobs", "SELECT 3",
                                                 "2024-01-03T00:00:00Z", "2024-01-03T00:00:00Z"}));
  // Reduces a list to its IDs in the order returned, so one comparison checks both filtering and
  // sorting.
  auto ids = [&](const std::string& ds, const std::string& user) {
    std::vector<std::string> out;
    for (const SqlSnippet& s : Must(snippets_.List(ctx_, ds, user))) out.push_back(s.id);
    return out;
  };
  // s2 of 2 January precedes s1 of 1 January; bob's s3 is newer than both and still absent.
  EXPECT_THAT(ids("ds1", "ann"), ElementsAre("s2", "s1"));
  EXPECT_THAT(ids("ds2", "ann"), IsEmpty());

  // Another user's snippet looks exactly like one that does not exist: Get finds nothing, and
  // Update and Delete give the not-found kind.
  EXPECT_FALSE(Must(snippets_.Get(ctx_, "s1", "bob")));
  EXPECT_TRUE(snippets_.Update(ctx_, "s1", "bob", "x", "DROP", "t").Is(kErrSqlSnippetNotFound));
  EXPECT_TRUE(snippets_.Delete(ctx_, "s1", "bob").Is(kErrSqlSnippetNotFound));
  // Confirms that bob's rejected update and delete left the row as it was, not merely that they
  // returned errors.
  EXPECT_EQ(Must(snippets_.Get(ctx_, "s1", "ann"))->sql, "SELECT 1");

  // Updating the older snippet moves it to the front.
  OX_ASSERT_OK(snippets_.Update(ctx_, "s1", "ann", "renamed", "SELECT 10", "2024-02-01T00:00:00Z"));
  // s1 now has an update time of 1 February against 2 January for s2, while its creation time is
  // still the older one.
  EXPECT_THAT(ids("ds1", "ann"), ElementsAre("s1", "s2"));
  std::optional<SqlSnippet> s1 = Must(snippets_.Get(ctx_, "s1", "ann"));
  EXPECT_EQ(s1->name, "renamed");
  EXPECT_EQ(s1->data_source_id, "ds1");
  EXPECT_EQ(s1->created_at, "2024-01-01T00:00:00Z");
  OX_EXPECT_OK(snippets_.Delete(ctx_, "s1", "ann"));
  EXPECT_THAT(ids("ds1", "ann"), ElementsAre("s2"));
}

// The stored type text is parsed where the row is read and picks the kind and
// the default schema; a text that names no kind (letter case counts) has
// neither, and is kept as stored.
TEST_F(DataSourceRepoTest, StoredTypeTextGivesTheKindAndTheDefaultSchema) {
  struct Case {
    std::string db_type;
    std::optional<sql::DbType> type;
    std::string schema;
  };
  // The last four texts name no type. "SQLite" and "POSTGRES" differ from known names only in
  // letter case, which is enough to miss.
  const std::vector<Case> cases = {
      {"postgres", sql::DbType::kPostgres, "public"},
      {"mysql", sql::DbType::kMySQL, "shop"},
      {"mariadb", sql::DbType::kMariaDB, "shop"},
      {"sqlite", sql::DbType::kSQLite, "main"},
      {"SQLite", std::nullopt, ""},
      {"POSTGRES", std::nullopt, ""},
      {"oracle", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db_type);
    // All cases share one database, so the counter gives each row its own ID, ds0 to ds7.
    DataSource ds = SqliteSource("ds" + std::to_string(n++), "2024-01-01T00:00:00Z");
    ds.db_type = StoredDbType::FromText(c.db_type);
    // Set for every case, so "shop" appearing as the schema only for MySQL and MariaDB shows that
    // the type decides and not the presence of a database name.
    ds.database = "shop";
    OX_ASSERT_OK(sources_.Create(ctx_, ds));
    std::optional<DataSource> got = Must(sources_.Get(ctx_, ds.id));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->db_type.value(), c.type);
    // The text must survive the round trip even when it names no type, as with "oracle".
    EXPECT_EQ(got->db_type.text(), c.db_type);
    EXPECT_EQ(DefaultSchema(*got), c.schema);
  }
}

}  // namespace
}  // namespace oxvane::metastore
