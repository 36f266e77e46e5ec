// The record routes over a real-world schema (testing/music_store.h) on
// SQLite, PostgreSQL and MariaDB, every answer checked against the database
// itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "api/tables/records_test_fixture.h"
#include "testing/music_store.h"

namespace oxvane::handlers::records_testing {
namespace {

class RealSchemaTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    kind_ = testing::StoreDbOf(type_);
    OX_ASSERT_OK(testing::BuildMusicStore(ctx_, *user_, kind_, Namer()));
    built_store_ = true;
    ids_ = Sync();
    ASSERT_FALSE(ids_["track"].empty());
  }
  void TearDown() override {
    if (built_store_ && type_ == "mysql") {
      for (const std::string& stmt : testing::DropMusicStore(Namer())) {
        (void)user_->ExecScript(Context::Background(), stmt);
      }
    }
    RecordsServerTest::TearDown();
  }
  testing::StoreNamer Namer() const {
    return [this](std::string_view base) { return Q(base); };
  }
  std::string Records(std::string_view base) {
    return "/api/v1/tables/" + ids_[std::string(base)] + "/records";
  }

  // The first column of a direct statement, each value printed.
  std::vector<std::string> Direct(const std::string& sql) {
    auto rs = user_->Query(ctx_, sql);
    EXPECT_TRUE(rs.ok()) << sql << ": " << rs.status().message();
    std::vector<std::string> out;
    if (!rs.ok()) return out;
    for (const auto& row : rs->rows) out.push_back(sql::AsText(row[0]));
    return out;
  }
  int64_t DirectCount(std::string_view base) {
    auto v = Direct("SELECT COUNT(*) FROM " + Q(base));
    return v.empty() ? -1 : std::stoll(v[0]);
  }

  testing::StoreDb kind_ = testing::StoreDb::kSQLite;
  bool built_store_ = false;
  std::map<std::string, std::string> ids_;
};

TEST_P(RealSchemaTest, EveryTableIsListedWithTheRowsItHolds) {
  for (const testing::StoreTable& t : testing::MusicStoreTables()) {
    SCOPED_TRACE(t.base);
    if (t.is_view) {
      EXPECT_EQ(ids_.count(t.base), 0u) << "views are not tables of the data source";
      continue;
    }
    ASSERT_FALSE(ids_[t.base].empty());
    Reply r = Get(Records(t.base) + "?limit=1");
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(r.PageInfo("totalRows"), DirectCount(t.base));
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, RealSchemaTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace oxvane::handlers::records_testing
