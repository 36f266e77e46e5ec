// The record routes over a real-world schema (testing/music_store.h) on
// SQLite, PostgreSQL and MariaDB, every answer checked against the database
// itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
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

// Every byte but the unreserved ones percent-encoded: one path segment.
std::string KeySegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The key as a plain segment when a path may carry it unencoded: ASCII
// characters that are not "/", "?", "#", "%" or a blank, and no dot segment.
std::optional<std::string> PlainKeySegment(std::string_view s) {
  if (s == "." || s == "..") return std::nullopt;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '?' || c == '#' || c == '%') {
      return std::nullopt;
    }
  }
  return std::string(s);
}

// A text key holding any character the path reserves is read, changed and
// removed through its encoded segment, and through the plain one where a path
// may carry it; each change reaches its own row only.
TEST_P(RealSchemaTest, KeysWithEveryReservedCharacter) {
  const std::string list = Records("mailing_list");
  const std::vector<std::string>& keys = testing::StoreMailingListKeys();
  std::map<std::string, std::string> want_note;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    std::vector<std::string> segments{KeySegment(key)};
    if (auto plain = PlainKeySegment(key); plain && *plain != segments[0]) {
      segments.push_back(*plain);
    }
    for (const std::string& seg : segments) {
      SCOPED_TRACE(seg);
      Reply read = Get(list + "/" + seg);
      ASSERT_EQ(read.status, 200) << read.raw.body;
      EXPECT_EQ(Reply::Printed(read.Obj().at("address")), key);
      const std::string note = "edited through " + seg;
      Reply patched =
          Call("PATCH", list + "/" + seg, json::Write(json::Object{{"note", note}}), admin_token_);
      ASSERT_EQ(patched.status, 200) << patched.raw.body;
      EXPECT_EQ(Reply::Printed(patched.Obj().at("address")), key);
      want_note[key] = note;
    }
  }
  // The database holds each change on its own row.
  std::map<std::string, std::string> have_note;
  auto rs = user_->Query(ctx_, "SELECT address, note FROM " + Q("mailing_list"));
  ASSERT_TRUE(rs.ok()) << rs.status().message();
  for (const auto& row : rs->rows) have_note[sql::AsText(row[0])] = sql::AsText(row[1]);
  EXPECT_EQ(have_note, want_note);

  // A new record under such a key, then every key removed by its segment.
  Reply created = Call("POST", list, R"({"address":"new/key=1&x","note":"n"})", admin_token_);
  ASSERT_EQ(created.status, 201) << created.raw.body;
  std::vector<std::string> all = keys;
  all.push_back("new/key=1&x");
  for (const std::string& key : all) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Call("DELETE", list + "/" + KeySegment(key), "", admin_token_).status, 204);
    EXPECT_EQ(Get(list + "/" + KeySegment(key)).status, 404);
  }
  EXPECT_EQ(DirectCount("mailing_list"), 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, RealSchemaTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace oxvane::handlers::records_testing
