/*
 * Checks how a stored record becomes an open pool, which step each failure reports, and when a
 * changed record gets a pool of its own. Records are stored through the fixture and then altered
 * with plain SQL on data_sources, so the next load meets the altered row. The failure tests preset
 * `failed` to kDialect, a step that none of their cases expects, so a call that forgot to set it
 * would be noticed.
 */
#include "datasource/sources.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/sources_fixture.h"

namespace oxvane::datasource::testing {
namespace {

using ::testing::StartsWith;

// Only the data source ID is filled in, since OpenForTable reads nothing else of the table.
metastore::MetaTable TableOf(const std::string& data_source_id) {
  metastore::MetaTable t;
  t.data_source_id = data_source_id;
  return t;
}

TEST_F(SourcesTest, OpenGivesRecordPoolAndDialect) {
  const std::string path = dir_.File("user.db");
  const std::string id = StoreSQLiteFile(path);
  OpenStep failed = OpenStep::kDialect;
  Result<OpenedSource> opened = sources_->Open(ctx_, id, &failed);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  EXPECT_EQ(failed, OpenStep::kDialect) << "untouched on success";
  EXPECT_EQ(opened->ds->id, id);
  EXPECT_EQ(opened->ds->file_path, path);
  EXPECT_EQ(opened->dialect.name, "sqlite");
  // The row is written through the pool opened by ID and read back below through the one opened by
  // table, so it appears only if both reach the same file. StoreSQLiteFile has to provide table t
  // with its body column, as nothing here creates it.
  OX_ASSERT_OK(opened->pool->Exec(ctx_, "INSERT INTO t (body) VALUES ('x')", {}).status());

  // The table's way in reaches the same database.
  Result<OpenedSource> by_table = sources_->OpenForTable(ctx_, TableOf(id));
  ASSERT_TRUE(by_table.ok()) << by_table.status().message();
  Result<sql::ResultSet> rows = by_table->pool->Query(ctx_, "SELECT body FROM t", {});
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(sql::AsText(rows->rows[0][0]), "x");
}

TEST_F(SourcesTest, FailuresNameTheirStep) {
  // Nothing listens on port 1 of the loopback address.
  metastore::DataSource server;
  server.name = "pg";
  server.db_type = sql::DbType::kPostgres;
  server.host = "127.0.0.1";
  server.port = 1;
  server.database = "d";
  server.username = "u";
  // Stored with a password that decrypts, so that the failure expected below is the connection's
  // ("connect: ") and not the decryption's.
  const std::string unreachable = Store(server, "secret");
  metastore::DataSource file;
  file.name = "f";
  file.db_type = sql::DbType::kSQLite;
  file.file_path = dir_.File("other.db");
  const std::string undecryptable = Store(file);
  // An SQLite file needs no password, yet the stored one is decrypted before the pool is opened,
  // so this record fails with "decrypt password: ".
  Exec("UPDATE data_sources SET encrypted_password = 'not sealed' WHERE id = ?",
       {sql::Text(undecryptable)});
  // Stored types that name no kind of database, in other letter case or none.
  const std::string upper_case = StoreSQLiteFile(dir_.File("upper.db"));
  // Types are matched by exact letter case: "SQLite" is refused just as "oracle" is, and the
  // message quotes the stored text unchanged.
  Exec("UPDATE data_sources SET db_type = 'SQLite' WHERE id = ?", {sql::Text(upper_case)});
  const std::string foreign = StoreSQLiteFile(dir_.File("foreign.db"));
  Exec("UPDATE data_sources SET db_type = 'oracle' WHERE id = ?", {sql::Text(foreign)});

  struct Case {
    std::string name;
    std::string id;
    bool by_table;
    OpenStep step;
    const ErrorKind* kind;  // nullptr: any
    std::string message_prefix;
  };
  // The two missing cases use the same ID and expect the same step, kMissing, but different kinds:
  // by ID the repository's own kind comes through, by table it is replaced with
  // kErrTableSourceMissing. The unreachable server, in contrast, must give the same kind and
  // prefix by either way.
  const std::vector<Case> cases = {
      {"missing record", "no-such-id", false, OpenStep::kMissing,
       &metastore::kErrDataSourceNotFound, "data source not found"},
      {"table of a missing record", "no-such-id", true, OpenStep::kMissing, &kErrTableSourceMissing,
       "table references a missing data source"},
      {"unreachable server", unreachable, false, OpenStep::kPool, &sql::kErrConnFailed,
       "connect: "},
      {"unreachable server of a table", unreachable, true, OpenStep::kPool, &sql::kErrConnFailed,
       "connect: "},
      {"password sealed under no key of ours", undecryptable, false, OpenStep::kPool, nullptr,
       "decrypt password: "},
      {"type in other letter case", upper_case, false, OpenStep::kPool, nullptr,
       R"(connect: unsupported db_type "SQLite")"},
      {"type of no known database, by table", foreign, true, OpenStep::kPool, nullptr,
       R"(connect: unsupported db_type "oracle")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenStep failed = OpenStep::kDialect;
    Result<OpenedSource> opened = c.by_table ? sources_->OpenForTable(ctx_, TableOf(c.id), &failed)
                                             : sources_->Open(ctx_, c.id, &failed);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(failed, c.step);
    if (c.kind != nullptr) {
      EXPECT_TRUE(opened.status().Is(*c.kind)) << opened.status().message();
    }
    // Only the start of the message is compared, because the text after the prefix depends on the
    // cause.
    EXPECT_THAT(opened.status().message(), StartsWith(c.message_prefix));
  }
}

TEST_F(SourcesTest, AStoreThatCannotAnswerIsNoMissingRecord) {
  const std::string id = StoreSQLiteFile(dir_.File("user.db"));
  // With the table renamed the lookup itself fails while the record still exists, so the answer
  // must be a store failure and not "no such record".
  Exec("ALTER TABLE data_sources RENAME TO data_sources_away");
  for (bool by_table : {false, true}) {
    SCOPED_TRACE(by_table ? "by table" : "by id");
    OpenStep failed = OpenStep::kDialect;
    // OpenForTable exchanges the kind for a missing record alone, so here it has to hand on the
    // lookup's error as the route by ID does.
    Result<OpenedSource> opened = by_table ? sources_->OpenForTable(ctx_, TableOf(id), &failed)
                                           : sources_->Open(ctx_, id, &failed);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(failed, OpenStep::kLookup);
    EXPECT_FALSE(opened.status().Is(metastore::kErrDataSourceNotFound));
    EXPECT_FALSE(opened.status().Is(kErrTableSourceMissing));
    EXPECT_THAT(opened.status().message(), StartsWith("lookup data source: "));
  }
}

// The pool of an unchanged record is the one open; a change to any setting a
// pool is opened from, the sealed password above all, gets a pool of its own
// (or the failure of its own settings), never the pool of the old ones; the
// bookkeeping a sync writes changes nothing.
TEST_F(SourcesTest, APoolServesOnlyTheRecordItWasOpenedFrom) {
  const std::string id = StoreSQLiteFile(dir_.File("user.db"));
  const std::string other_file = dir_.File("other.db");
  StoreSQLiteFile(other_file);
  // Reads the record again for each call, so that Pool sees the settings just written. EXPECT is
  // used because a lambda that returns a value cannot hold a fatal gtest assertion; after a failed
  // load an empty record is returned.
  auto load = [&] {
    Result<metastore::DataSource> ds = sources_->Load(ctx_, id);
    EXPECT_TRUE(ds.ok()) << ds.status().message();
    return ds.ok() ? *ds : metastore::DataSource{};
  };
  Result<std::shared_ptr<sql::Db>> first = sources_->Pool(ctx_, load());
  ASSERT_TRUE(first.ok()) << first.status().message();

  struct Case {
    std::string name;
    std::string update;  // applied to the record before it is read again
    bool same_pool;
    std::string error_prefix;  // empty: a pool
  };
  // Sealed under the fixture's own key, so it decrypts. The file stays the same, but the sealed
  // text is part of the stored settings, so a new pool is expected.
  const std::string resealed = metastore::Must(crypto::EncryptSecret(key_, "new secret"));
  // The cases build on one another, as each update stays in the record: "another file" still
  // carries the password sealed anew. The case with the password that cannot be opened stands
  // last, since any case after it would inherit that password and fail as well.
  const std::vector<Case> cases = {
      {"unchanged", "", true, ""},
      {"synced", "UPDATE data_sources SET status = 'ready', updated_at = 'later' WHERE id = ?",
       true, ""},
      {"password sealed anew",
       "UPDATE data_sources SET encrypted_password = '" + resealed + "' WHERE id = ?", false, ""},
      {"another file", "UPDATE data_sources SET file_path = '" + other_file + "' WHERE id = ?",
       false, ""},
      {"password no key of ours opens",
       "UPDATE data_sources SET encrypted_password = 'not sealed' WHERE id = ?", false,
       "decrypt password: "},
  };
  std::shared_ptr<sql::Db> current = *first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.update.empty()) Exec(c.update, {sql::Text(id)});
    Result<std::shared_ptr<sql::Db>> pool = sources_->Pool(ctx_, load());
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(pool.ok());
      EXPECT_THAT(pool.status().message(), StartsWith(c.error_prefix));
      // A failing case leaves `current` at the pool of the case before it, which is the one on
      // other_file that the check after the loop writes through.
      continue;
    }
    ASSERT_TRUE(pool.ok()) << pool.status().message();
    // Comparing addresses is sound because `current` still holds the earlier pool: while it lives,
    // a new pool cannot be given the same address.
    EXPECT_EQ(pool->get() == current.get(), c.same_pool);
    current = *pool;
  }
  // The last pool opened reads the file the record names now.
  OX_ASSERT_OK(current->Exec(ctx_, "INSERT INTO t (body) VALUES ('there')", {}).status());
  // Opened by path and not through the record, so the row found here proves which file the pool
  // wrote to.
  std::shared_ptr<sql::Db> other = OpenUserDb(other_file);
  Result<sql::ResultSet> rows = other->Query(ctx_, "SELECT body FROM t", {});
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(sql::AsText(rows->rows[0][0]), "there");
  other->Close();
}

}  // namespace
}  // namespace oxvane::datasource::testing
