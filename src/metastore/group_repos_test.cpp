/*
 * Tests group storage, the table overrides of users and groups, and the resolution that combines
 * both into one level. The fixture puts three repositories on one migrated database, so rows
 * written through one are seen by the others. The first test runs a table of cases through
 * EffectivePermission and checks the denied list against it; the rest look at single repositories,
 * their upserts, rollback, sort order and errors.
 */
#include "metastore/effective_permission.h"
#include "metastore/group_repo.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/table_permission_repo.h"
#include "metastore/user_repo.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metastore/common.h"
#include "testing/meta_db.h"

namespace oxvane::metastore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The repositories start with a null handle because db_ is ready only in SetUp, which replaces
// them before a test body runs.
class GroupRepoTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    groups_ = GroupRepo(db_);
    group_perms_ = GroupTablePermissionRepo(db_);
    user_perms_ = TablePermissionRepo(db_);
  }

  User AddUser(const std::string& id, const std::string& role = "viewer") {
    User u{id,
           id + "@example.com",
           "h",
           StoredRole::FromText(role),
           "2024-01-01T00:00:00Z",
           "2024-01-01T00:00:00Z"};
    EXPECT_TRUE(UserRepo(db_).Create(ctx_, u).ok());
    return u;
  }
  // One text serves as both creation and update time. Tests that check the newest-first order must
  // pass different times, as the default is the same for each group.
  void AddGroup(const std::string& id, const std::string& name,
                const std::string& created = "2024-01-01T00:00:00Z") {
    OX_ASSERT_OK(groups_.Create(ctx_, id, name, created, created));
  }

  GroupRepo groups_{nullptr};
  GroupTablePermissionRepo group_perms_{nullptr};
  TablePermissionRepo user_perms_{nullptr};
};

// The whole resolution, one user and one table per case.
TEST_F(GroupRepoTest, EffectivePermissionAndDeniedTablesAgree) {
  struct Case {
    std::string name;
    std::string role;
    std::optional<std::string> own;   // the user's override, if any
    std::vector<std::string> groups;  // overrides of the user's groups
    std::string want;
  } cases[] = {
      {"admin beats own none", "admin", "none", {"none"}, "write"},
      {"no overrides reads", "viewer", {}, {}, "read"},
      {"own read beats group write", "viewer", "read", {"write"}, "read"},
      {"own none hides group-writable table", "viewer", "none", {"write"}, "none"},
      {"own write beats group none", "viewer", "write", {"none"}, "write"},
      {"highest group wins", "viewer", {}, {"none", "write", "read"}, "write"},
      {"only none groups deny", "viewer", {}, {"none", "none"}, "none"},
      {"group read", "viewer", {}, {"read"}, "read"},
      {"own text naming no level reads as inherit and wins",
       "viewer",
       "bogus",
       {"write"},
       "inherit"},
      {"unknown group text reads as inherit", "viewer", {}, {"bogus"}, "inherit"},
      {"unknown group text ranks below read", "viewer", {}, {"bogus", "read"}, "read"},
  };
  // The running number keeps the cases apart in the shared database. The sixth case, for example,
  // uses user5, table5 and the groups g5-0, g5-1 and g5-2, so no override of an earlier case can
  // reach it.
  int n = 0;
  for (const Case& c : cases) {
    std::string suffix = std::to_string(n++);
    User user = AddUser("user" + suffix, c.role);
    std::string table = "table" + suffix;
    // Without an own override no row is written at all, which differs from storing "none": the
    // first lets the groups decide, the second hides the table.
    if (c.own) OX_ASSERT_OK(user_perms_.Set(ctx_, "p" + suffix, user.id, table, *c.own, "t"));
    std::vector<std::string> member_of;
    for (size_t g = 0; g < c.groups.size(); ++g) {
      std::string group = "g" + suffix + "-" + std::to_string(g);
      AddGroup(group, group);
      OX_ASSERT_OK(groups_.SetMembers(ctx_, group, {user.id}, "t"));
      OX_ASSERT_OK(group_perms_.Set(ctx_, "gp" + group, group, table, c.groups[g], "t"));
    }
    std::string got(
        ToString(Must(EffectivePermission(ctx_, user_perms_, group_perms_, user, table))));
    EXPECT_EQ(got, c.want) << c.name;
    // Texts the endpoints never store make no promise about the denied list.
    if (IsAdmin(user) || (got != "none" && got != "read" && got != "write")) continue;
    // This call gets the user's ID but not the role, while EffectivePermission above gets the
    // whole user.
    std::vector<std::string> denied =
        Must(DeniedTableIDsForUser(ctx_, user_perms_, group_perms_, user.id));
    bool is_denied = std::find(denied.begin(), denied.end(), table) != denied.end();
    // The check works both ways: a table resolved to "none" must be listed, and one resolved to
    // "read" or "write" must not be.
    EXPECT_EQ(is_denied, got == "none") << c.name;
  }
}

// Four tables cover the combinations. "denied-by-groups" has only a group "none"; "mixed" has
// "none" from g1 but "read" from g2, which opens it; "reopened" is denied by g1 but the user's own
// "read" wins; "own-none" has no group override and is denied by the user's own row.
TEST_F(GroupRepoTest, DeniedTablesCombineGroupAndOwnOverrides) {
  User u = AddUser("u");
  AddGroup("g1", "one");
  AddGroup("g2", "two");
  OX_ASSERT_OK(groups_.SetMembers(ctx_, "g1", {"u"}, "t"));
  OX_ASSERT_OK(groups_.SetMembers(ctx_, "g2", {"u"}, "t"));
  OX_ASSERT_OK(group_perms_.Set(ctx_, "a", "g1", "denied-by-groups", "none", "t"));
  OX_ASSERT_OK(group_perms_.Set(ctx_, "b", "g1", "mixed", "none", "t"));
  OX_ASSERT_OK(group_perms_.Set(ctx_, "c", "g2", "mixed", "read", "t"));
  OX_ASSERT_OK(group_perms_.Set(ctx_, "d", "g1", "reopened", "none", "t"));
  OX_ASSERT_OK(user_perms_.Set(ctx_, "e", "u", "reopened", "read", "t"));
  OX_ASSERT_OK(user_perms_.Set(ctx_, "f", "u", "own-none", "none", "t"));
  EXPECT_THAT(Must(DeniedTableIDsForUser(ctx_, user_perms_, group_perms_, "u")),
              UnorderedElementsAre("denied-by-groups", "own-none"));
  // The group query alone knows nothing of own overrides, so "reopened" is still listed and
  // "own-none" is missing.
  EXPECT_THAT(Must(group_perms_.DeniedForUser(ctx_, "u")),
              UnorderedElementsAre("denied-by-groups", "reopened"));
  EXPECT_EQ(Must(group_perms_.HighestForUser(ctx_, "u", "mixed")), PermissionLevel::kRead);
  // A table without group overrides gives an empty optional, which must stay distinct from a level
  // of "none".
  EXPECT_FALSE(Must(group_perms_.HighestForUser(ctx_, "u", "unmentioned")));
}

// Each pair of calls uses the same owner and table with a new ID, level and time. The second call
// must change the level and updated_at only, so "p2" and "q2" are dropped. No user, group or table
// rows are created first, as overrides are stored without them.
TEST_F(GroupRepoTest, SetIsAnUpsertKeepingIdentityAndCreation) {
  OX_ASSERT_OK(user_perms_.Set(ctx_, "p1", "u", "tbl", "read", "2024-01-01T00:00:00Z"));
  OX_ASSERT_OK(user_perms_.Set(ctx_, "p2", "u", "tbl", "write", "2024-02-01T00:00:00Z"));
  OX_ASSERT_OK(group_perms_.Set(ctx_, "q1", "g", "tbl", "none", "2024-01-01T00:00:00Z"));
  OX_ASSERT_OK(group_perms_.Set(ctx_, "q2", "g", "tbl", "read", "2024-02-01T00:00:00Z"));
  // One row per store shows that the second Set changed the existing row instead of adding
  // another.
  EXPECT_EQ(Count("table_permissions"), 1);
  EXPECT_EQ(Count("group_table_permissions"), 1);

  std::optional<TablePermission> p = Must(user_perms_.Get(ctx_, "u", "tbl"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "p1");
  EXPECT_EQ(p->permission, "write");
  EXPECT_EQ(p->created_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(p->updated_at, "2024-02-01T00:00:00Z");
  std::optional<GroupTablePermission> q = Must(group_perms_.Get(ctx_, "g", "tbl"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, "q1");
  EXPECT_EQ(q->group_id, "g");
  EXPECT_EQ(q->permission, "read");
  EXPECT_EQ(q->created_at, "2024-01-01T00:00:00Z");

  OX_EXPECT_OK(user_perms_.Delete(ctx_, "u", "other"));  // nothing to delete: fine
  OX_EXPECT_OK(user_perms_.Delete(ctx_, "u", "tbl"));
  EXPECT_FALSE(Must(user_perms_.Get(ctx_, "u", "tbl")));
  // The group's override on the same table outlives the deletion of the user's, since the two
  // kinds are kept in separate tables.
  EXPECT_THAT(Must(group_perms_.ListForGroup(ctx_, "g")), ::testing::SizeIs(1));
  OX_EXPECT_OK(group_perms_.DeleteAllForGroup(ctx_, "g"));
  EXPECT_THAT(Must(group_perms_.ListForGroup(ctx_, "g")), IsEmpty());
}

// The members go in as u2, u1 and must come back sorted by e-mail, so the result cannot merely
// echo the input order.
TEST_F(GroupRepoTest, SetMembersReplacesAllOrNothing) {
  AddUser("u1");
  AddUser("u2");
  AddUser("u3");
  AddGroup("g", "team");
  OX_ASSERT_OK(groups_.SetMembers(ctx_, "g", {"u2", "u1"}, "t"));
  auto emails = [&] {
    std::vector<std::string> out;
    for (const User& u : Must(groups_.ListMembers(ctx_, "g"))) out.push_back(u.email);
    return out;
  };
  EXPECT_THAT(emails(), ElementsAre("u1@example.com", "u2@example.com"));

  // By the time the second "u3" fails, the old members have been cleared and the first "u3"
  // inserted. Seeing u1 and u2 again afterwards proves that both steps were rolled back.
  Status dup = groups_.SetMembers(ctx_, "g", {"u3", "u3"}, "t");
  EXPECT_THAT(dup.message(), ::testing::StartsWith("add group member: "));
  EXPECT_THAT(emails(), ElementsAre("u1@example.com", "u2@example.com"));

  // A membership whose user is gone lists nothing for it.
  OX_ASSERT_OK(groups_.SetMembers(ctx_, "g", {"u3", "ghost"}, "t"));
  EXPECT_THAT(emails(), ElementsAre("u3@example.com"));
  OX_ASSERT_OK(groups_.SetMembers(ctx_, "g", {}, "t"));
  EXPECT_THAT(emails(), IsEmpty());
}

TEST_F(GroupRepoTest, GroupsListWithCountsAndNotFoundOnChange) {
  AddUser("u1");
  AddGroup("g1", "beta", "2024-01-01T00:00:00Z");
  AddGroup("g2", "alpha", "2024-02-01T00:00:00Z");
  OX_ASSERT_OK(groups_.SetMembers(ctx_, "g1", {"u1"}, "t"));
  OX_ASSERT_OK(groups_.SetMembers(ctx_, "g2", {"u1"}, "t"));
  // Leaves g2 in place with no members, so the listing below has to return it with a count of 0.
  OX_ASSERT_OK(groups_.RemoveAllMembers(ctx_, "g2"));

  std::vector<GroupSummary> all = Must(groups_.ListAll(ctx_));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "g2");  // newest first
  EXPECT_EQ(all[0].member_count, 0);
  EXPECT_EQ(all[1].member_count, 1);

  // Puts u1 back into g2, so the name order can be checked over two groups: "alpha" is g2, the
  // later one created.
  OX_ASSERT_OK(groups_.SetMembers(ctx_, "g2", {"u1"}, "t"));
  std::vector<std::string> names;
  for (const Group& g : Must(groups_.ListGroupsForUser(ctx_, "u1"))) names.push_back(g.name);
  EXPECT_THAT(names, ElementsAre("alpha", "beta"));
  // Only the memberships go; both groups remain for the lookups and renames below.
  OX_ASSERT_OK(groups_.DeleteAllForUser(ctx_, "u1"));
  EXPECT_THAT(Must(groups_.ListGroupsForUser(ctx_, "u1")), IsEmpty());

  EXPECT_EQ(Must(groups_.GetByName(ctx_, "alpha"))->id, "g2");
  EXPECT_FALSE(Must(groups_.GetByName(ctx_, "ALPHA")));
  OX_EXPECT_OK(groups_.Update(ctx_, "g2", "gamma", "2024-03-01T00:00:00Z"));
  EXPECT_EQ(Must(groups_.GetByID(ctx_, "g2"))->name, "gamma");
  Status missing = groups_.Update(ctx_, "nope", "x", "t");
  EXPECT_TRUE(missing.Is(kErrGroupNotFound));
  // The bare text shows that the not-found error carries no "update group" prefix.
  EXPECT_EQ(missing.message(), "group not found");
  EXPECT_TRUE(groups_.Delete(ctx_, "nope").Is(kErrGroupNotFound));
  // "beta" still belongs to g1, since the rename above changed only g2, so the insert must hit the
  // unique name.
  EXPECT_TRUE(IsUniqueViolation(groups_.Create(ctx_, "g3", "beta", "t", "t")));
}

}  // namespace
}  // namespace oxvane::metastore
