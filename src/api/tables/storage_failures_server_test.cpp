// What the server answers when its own storage gives out, over loopback: an
// SQLite data file deleted, replaced or missing while the server runs, and a
// full disk under a data file or under the metadata database. Such failures
// are the server's (5xx with a code that says so), never the caller's and
// never a success.

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/records_fixture.h"
#include "testing/sqlite_file.h"
#include "testing/sqlite_full_disk.h"

namespace oxvane::handlers::records_testing {
namespace {

namespace fs = std::filesystem;

class StorageFailuresTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    // Before any connection opens, so that every file can be made full.
    testing::SqliteFullDisk::Install();
    RecordsServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    path_ = dir_.File("user.db");
    UserExec("CREATE TABLE " + Q("items") + " (id INTEGER PRIMARY KEY, name TEXT)");
    // The test's own pool would make a missing file afresh: it is done.
    user_->Close();
    ids_ = Sync();
  }

  std::string Items() { return "/api/v1/tables/" + ids_["items"]; }
  Reply Create(int id) {
    return Call("POST", Items() + "/records",
                json::Write(json::Object{{"id", id}, {"name", "n" + std::to_string(id)}}),
                admin_token_);
  }
  // The keys of the stored records as the server lists them.
  std::vector<std::string> Listed() { return Get(Items() + "/records?sort=id").Column("id"); }
  // The keys in the file itself.
  std::vector<std::string> InFile() {
    return testing::QuerySQLiteFile(path_, "SELECT id FROM " + T("items") + " ORDER BY id");
  }

  std::string path_;
  std::map<std::string, std::string> ids_;
};

// A data file that leaves its path while the server runs takes no write the
// server acknowledges; a missing file is never made afresh, at a new start
// neither, and once back (or replaced, with its own journal files) it is used
// again without a restart.
TEST_P(StorageFailuresTest, DataFileThatLeavesItsPathIsNeverWrittenBlindly) {
  ASSERT_EQ(Create(1).status, 201);

  fs::rename(path_, path_ + ".saved");
  Reply gone = Create(2);
  EXPECT_EQ(gone.status, 503) << gone.raw.body;
  EXPECT_EQ(gone.Code(), "data_file_unavailable");
  Reply listed = Get(Items() + "/records");
  EXPECT_EQ(listed.status, 503) << listed.raw.body;
  EXPECT_EQ(listed.Code(), "data_file_unavailable");
  EXPECT_EQ(listed.Message(), "connect: ping data source " + ds_id_ + ": sqlite: database file " +
                                  path_ + " does not exist");
  Restart();
  EXPECT_EQ(Create(2).Code(), "data_file_unavailable");
  EXPECT_FALSE(fs::exists(path_));

  fs::rename(path_ + ".saved", path_);
  EXPECT_EQ(Create(3).status, 201);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"1", "3"}));

  // Replaced by another file, as a restore of a copy does (the old journal
  // files go with the old file).
  const std::string copy = dir_.File("copy.db");
  testing::ExecSQLiteFile(copy, "CREATE TABLE " + T("items") +
                                    " (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO " +
                                    T("items") + " VALUES (7, 'seven')");
  fs::rename(copy, path_);
  Reply replaced = Create(4);
  EXPECT_EQ(replaced.status, 503) << replaced.raw.body;
  EXPECT_EQ(replaced.Code(), "data_file_unavailable");
  fs::remove(path_ + "-wal");
  fs::remove(path_ + "-shm");
  EXPECT_EQ(Create(5).status, 201);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"5", "7"}));
  EXPECT_EQ(InFile(), (std::vector<std::string>{"5", "7"}));
}

// A list reads its page and count on one connection borrowed for both; a
// file that left its path (moved away, or replaced) since the last list is
// found by the next one, and the list works again once the file is back.
TEST_P(StorageFailuresTest, ListFindsADataFileThatLeftItsPathSinceTheLastList) {
  ASSERT_EQ(Create(1).status, 201);
  ASSERT_EQ(Listed(), (std::vector<std::string>{"1"}));

  fs::rename(path_, path_ + ".saved");
  Reply gone = Get(Items() + "/records");
  EXPECT_EQ(gone.status, 503) << gone.raw.body;
  EXPECT_EQ(gone.Code(), "data_file_unavailable");
  fs::rename(path_ + ".saved", path_);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"1"}));

  const std::string copy = dir_.File("copy.db");
  testing::ExecSQLiteFile(copy, "CREATE TABLE " + T("items") +
                                    " (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO " +
                                    T("items") + " VALUES (7, 'seven')");
  fs::rename(copy, path_);
  Reply replaced = Get(Items() + "/records");
  EXPECT_EQ(replaced.status, 503) << replaced.raw.body;
  EXPECT_EQ(replaced.Code(), "data_file_unavailable");
  fs::remove(path_ + "-wal");
  fs::remove(path_ + "-shm");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"7"}));
}

// A full disk under a data file or under the metadata database is answered
// 507 `storage_full`, for record writes and view creation alike, and nothing
// of the refused write is kept.
TEST_P(StorageFailuresTest, FullDiskIsTheServersFailure) {
  ASSERT_EQ(Create(1).status, 201);
  {
    testing::FullDiskScope full(path_);
    Reply create = Create(2);
    EXPECT_EQ(create.status, 507) << create.raw.body;
    EXPECT_EQ(create.Code(), "storage_full");
    Reply update = Call("PATCH", Items() + "/records/1", R"({"name":"renamed"})", admin_token_);
    EXPECT_EQ(update.status, 507) << update.raw.body;
    EXPECT_EQ(update.Code(), "storage_full");
  }
  const std::string view = R"({"name":"Mine","view_type":"grid"})";
  {
    testing::FullDiskScope full(dir_.File("meta.db"));
    Reply created = Call("POST", Items() + "/views", view, admin_token_);
    EXPECT_EQ(created.status, 507) << created.raw.body;
    EXPECT_EQ(created.Code(), "storage_full");
  }
  EXPECT_EQ(Listed(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Get(Items() + "/records/1").Obj().at("name"), "n1");
  EXPECT_EQ(Create(2).status, 201);
  EXPECT_EQ(Call("POST", Items() + "/views", view, admin_token_).status, 201);
}

INSTANTIATE_TEST_SUITE_P(Databases, StorageFailuresTest, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing
