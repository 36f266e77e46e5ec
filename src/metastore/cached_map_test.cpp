/*
 * Exercises CachedMap against a migrated metadata database: which writes make a kept value reload,
 * what is not kept at all, and how the byte bound holds. The fixture takes one MetaVersions from
 * the database and hands it to the maps under test, while its Get helper counts loader runs in
 * loads_. The tests offer a different value on later calls, so both the answer and the count tell
 * a kept value from a fresh load. The last test needs no database and passes null versions.
 */
#include "metastore/cached_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/meta_db.h"

namespace oxvane::metastore {
namespace {

size_t Weigh(const std::string& s) { return s.size(); }

constexpr std::string_view kNewSource =
    "INSERT INTO data_sources (id, name, db_type, host, port, database, username, "
    "encrypted_password, ssl_mode, file_path, status, created_at, updated_at) VALUES "
    "(lower(hex(randomblob(8))), 'd', 'sqlite', '', 0, '', '', '', '', '', 'ready', 't', 't')";

class CachedMapTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only; without this check *db_
    // could be dereferenced while unset.
    if (HasFatalFailure()) return;
    versions_ = MetaVersions::Of(*db_);
    ASSERT_NE(versions_, nullptr);
  }

  // Gets `key` from `map`, counting loads; the value loaded is `value`
  // (none when empty).
  std::string Get(const CachedMap<std::string>& map, const std::string& key,
                  const std::string& value = "v") {
    auto got = map.Get(key, [&]() -> Result<std::optional<std::string>> {
      ++loads_;
      if (value.empty()) return std::optional<std::string>();
      return std::optional<std::string>(value);
    });
    EXPECT_TRUE(got.ok());
    return got.ok() && *got ? **got : "<none>";
  }

  std::shared_ptr<const MetaVersions> versions_;
  int loads_ = 0;
};

TEST_F(CachedMapTest, KeepsValuesUntilTheirKindChanges) {
  struct Case {
    std::string name;
    std::string change;  // a statement on the metadata database
    bool reloads;
  };
  const std::vector<Case> cases = {
      {"nothing written", "", false},
      {"a read", "SELECT * FROM data_sources", false},
      {"a table of another kind", std::string(kNewSource), false},
      {"a write that changes no row", "UPDATE data_sources SET name = 'x' WHERE id = 'none'",
       false},
      {"a row of the kind",
       "INSERT INTO groups (id, name, created_at, updated_at) "
       "VALUES ('g', 'g', 't', 't')",
       true},
      {"a table shared by two kinds", "UPDATE users SET role = role", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Permissions are read from groups and users, among others.
    CachedMap<std::string> map(versions_, MetaKind::kPermissions, 1 << 10, &Weigh);
    (void)Must(db_->Exec(ctx_, "DELETE FROM groups"));
    // The last case needs a users row to touch, since a write that changes no row is expected to
    // keep the value. ON CONFLICT lets the insert repeat for each case.
    Exec(
        "INSERT INTO users (id, email, password_hash, role, created_at, updated_at) "
        "VALUES ('u', 'u@x', 'h', 'viewer', 't', 't') ON CONFLICT DO NOTHING");
    loads_ = 0;
    EXPECT_EQ(Get(map, "k", "first"), "first");
    EXPECT_EQ(Get(map, "k", "second"), "first");
    if (!c.change.empty()) Exec(c.change);
    EXPECT_EQ(Get(map, "k", "third"), c.reloads ? "third" : "first");
    EXPECT_EQ(loads_, c.reloads ? 2 : 1);
  }
}

TEST_F(CachedMapTest, KeepsNeitherAbsentValuesNorFailures) {
  CachedMap<std::string> map(versions_, MetaKind::kTokens, 1 << 10, &Weigh);
  EXPECT_EQ(Get(map, "k", ""), "<none>");
  EXPECT_EQ(Get(map, "k", ""), "<none>");
  EXPECT_EQ(loads_, 2);
  auto failed = map.Get(
      "f", []() -> Result<std::optional<std::string>> { return Status::Error("store down"); });
  EXPECT_FALSE(failed.ok());
  // The failed load left nothing under "f", so this call runs its own loader; the value it keeps
  // is what makes Bytes() positive below.
  EXPECT_EQ(Get(map, "f", "later"), "later");
  EXPECT_EQ(map.Bytes() > 0, true);
}

TEST_F(CachedMapTest, ValueReadWhileItsKindChangedIsNotKept) {
  CachedMap<std::string> map(versions_, MetaKind::kSources, 1 << 10, &Weigh);
  auto got = map.Get("k", [&]() -> Result<std::optional<std::string>> {
    // A write lands between the version taken and the value returned.
    Exec(kNewSource);
    return std::optional<std::string>("read during the write");
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, "read during the write");
  // The value loaded during the write went to its caller but not into the map, so "after" is
  // loaded here and then answers the next call too.
  EXPECT_EQ(Get(map, "k", "after"), "after");
  EXPECT_EQ(Get(map, "k", "again"), "after");
}

TEST_F(CachedMapTest, StaysWithinItsBound) {
  constexpr size_t kBound = 2048;
  CachedMap<std::string> map(versions_, MetaKind::kTables, kBound, &Weigh);
  // The values alone come to 100 * 100 = 10000 bytes against a bound of 2048, so older entries
  // have to give way; the bound is checked after every insert, not just at the end.
  for (int i = 0; i < 100; ++i) {
    Get(map, "key " + std::to_string(i), std::string(100, 'x'));
    EXPECT_LE(map.Bytes(), kBound);
  }
  // Larger than the bound alone: answered, never kept.
  loads_ = 0;
  // The value by itself already weighs 2048, equal to kBound; two loads for two calls show it was
  // not kept.
  EXPECT_EQ(Get(map, "huge", std::string(kBound, 'h')).size(), kBound);
  EXPECT_EQ(Get(map, "huge", std::string(kBound, 'h')).size(), kBound);
  EXPECT_EQ(loads_, 2);
  EXPECT_LE(map.Bytes(), kBound);
}

TEST(CachedMapWithoutVersionsTest, LoadsEveryTime) {
  CachedMap<std::string> map(nullptr, MetaKind::kTokens, 1 << 10, &Weigh);
  int loads = 0;
  auto load = [&]() -> Result<std::optional<std::string>> {
    ++loads;
    return std::optional<std::string>("v");
  };
  ASSERT_TRUE(map.Get("k", load).ok());
  ASSERT_TRUE(map.Get("k", load).ok());
  EXPECT_EQ(loads, 2);
}

}  // namespace
}  // namespace oxvane::metastore
