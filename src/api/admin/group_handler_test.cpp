/*
 * Runs the group handler against a real metadata store and checks both the answers and the rows
 * they leave behind. One test is a table of failing requests: each case gets a fresh world, has
 * its store broken by SQL where needed, and is compared by status, code and message. The other
 * tests send successive requests to one world, so their later steps depend on the state left by
 * earlier ones. Requests go through GroupWorld::Do, which takes the handler method itself and
 * makes the administrator the caller; stored rows, versions and audit entries are then read
 * straight from the database.
 */
#include "api/admin/group_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/time.h"
#include "metastore/effective_permission.h"
#include "testing/handler_test_fixture.h"

namespace oxvane::handlers {
namespace {

using namespace admin_testing;  // NOLINT(build/namespaces)

using GroupMethod = handlers::Method<GroupHandler>;

// A metadata database with one administrator, two viewers, one group and two
// tables of one data source.
struct GroupWorld {
  // Must stay the first member: members are initialised in declaration order, the handler binds
  // references to repositories inside it, and the initialisers below insert rows through it.
  TestMeta meta;
  // The inner braces fill GroupHandler::Deps by position, so their order must follow the order of
  // its fields.
  GroupHandler handler{{meta.groups, meta.group_permissions, meta.users, meta.meta, meta.audit}};
  metastore::User admin = meta.AddUser("admin@example.com", "admin");
  metastore::User ann = meta.AddUser("ann@example.com", "viewer");
  metastore::User bob = meta.AddUser("bob@example.com", "viewer");
  // Declared before the two tables because both are added under this ID.
  std::string ds = meta.AddDataSource("shop");
  std::string orders = meta.AddTable(ds, "main", "orders");
  std::string items = meta.AddTable(ds, "main", "items");
  std::string group_id = NewUUID();

  // Stores the group under the ID generated above. The fixed creation time is meant to lie before
  // that of groups created through the handler, so this group comes last in a newest-first
  // listing. EXPECT is used because the ASSERT macros return from the function, which a
  // constructor does not allow.
  GroupWorld() {
    Status st = meta.groups.Create(meta.ctx(), group_id, "Sales", "2026-01-02T00:00:00Z",
                                   "2026-01-02T00:00:00Z");
    EXPECT_TRUE(st.ok()) << st.message();
  }

  // Sends one request to the given handler method. The target is the same for every call, so `fn`
  // decides what runs, not the path.
  Answer Do(GroupMethod fn, std::string method, std::string body = {}, std::string id = {}) {
    Call call;
    call.method = std::move(method);
    call.target = "/api/v1/groups";
    call.body = std::move(body);
    // Without an ID the path parameter stays unset, as on the routes that create or list groups.
    if (!id.empty()) call.params["id"] = id;
    // Points into this world, which outlives the call. The audit test expects this user's ID in
    // the logged entry.
    call.caller = &admin;
    return Serve(handler, fn, call);
  }
  // Counts entries of every action, so a test sees any unexpected audit entry as well as the
  // expected ones.
  int64_t AuditCount() { return meta.Int("SELECT COUNT(*) FROM audit_log"); }
};

// One failing request and the error it must produce. Rows are filled by position, so
// `unknown_group` has to be spelled out in each row despite its default, while a row with an exact
// message can leave out `prefix`.
struct GroupFailure {
  std::string name;
  GroupMethod fn;
  std::string method;
  // The body; "{orders}" is replaced by the ID of a stored table.
  std::string body;
  // Runs on the fresh world before the request is sent; an empty function leaves the store as it
  // is.
  std::function<void(GroupWorld&)> setup;  // may break the store
  // Sends the ID "no-such-group" in place of the stored group's.
  bool unknown_group = false;
  int status;
  std::string code;
  std::string message;  // exact, or the start of the store's text when `prefix`
  bool prefix = false;
};

// Replaces every occurrence of `from`. The search resumes behind the inserted text, so a
// replacement that contains the pattern still ends: "aa" with "a" replaced by "aa" gives "aaaa".
// `from` must not be empty, since an empty pattern matches at every position and the loop would
// not finish.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

void Break(GroupWorld& g, std::string_view sql) { g.meta.Exec(sql); }
// Wraps a statement as a setup step. The text is captured by value because the step runs long
// after the argument is gone.
std::function<void(GroupWorld&)> Sql(std::string sql) {
  return [sql](GroupWorld& g) { Break(g, sql); };
}

// Each row reaches one failure exit of the handler. Rows with two faults pin the order of the
// checks: an unknown group with an unreadable body answers 404, not 400, and an unknown user
// listed before an administrator is the one reported. Dropped tables make reads fail, while
// triggers that abort let the reads pass so that only the later write fails.
TEST(GroupHandlerTest, FailureTable) {
  // Shared by bodies that are empty, malformed or of the wrong type; the answer does not tell them
  // apart.
  const std::string kInvalid = "request body is not valid JSON";
  const std::vector<GroupFailure> cases = {
      // create
      {"create empty body",
       &GroupHandler::CreateGroup,
       "POST",
       "",
       {},
       false,
       400,
       "invalid_body",
       kInvalid},
      {"create not json",
       &GroupHandler::CreateGroup,
       "POST",
       "{name",
       {},
       false,
       400,
       "invalid_body",
       kInvalid},
      {"create wrong type",
       &GroupHandler::CreateGroup,
       "POST",
       R"({"name":5})",
       {},
       false,
       400,
       "invalid_body",
       kInvalid},
      {"create no name",
       &GroupHandler::CreateGroup,
       "POST",
       "{}",
       {},
       false,
       400,
       "missing_field",
       "name is required"},
      {"create taken name",
       &GroupHandler::CreateGroup,
       "POST",
       R"({"name":"Sales"})",
       {},
       false,
       409,
       "already_exists",
       "a group with this name already exists"},
      {"create name lookup fails", &GroupHandler::CreateGroup, "POST", R"({"name":"X"})",
       Sql("DROP TABLE groups"), false, 500, "lookup_failed", "get group by name: ", true},
      {"create insert fails", &GroupHandler::CreateGroup, "POST", R"({"name":"X"})",
       Sql("CREATE TRIGGER t BEFORE INSERT ON groups BEGIN SELECT RAISE(ABORT, 'no'); END"), false,
       500, "create_failed", "insert group: ", true},
      // rename
      {"rename unknown group, bad body",
       &GroupHandler::UpdateGroup,
       "PATCH",
       "{oops",
       {},
       true,
       404,
       "not_found",
       "group not found"},
      {"rename group lookup fails", &GroupHandler::UpdateGroup, "PATCH", R"({"name":"X"})",
       Sql("DROP TABLE groups"), false, 500, "lookup_failed", "get group by id: ", true},
      {"rename bad body",
       &GroupHandler::UpdateGroup,
       "PATCH",
       "[1]",
       {},
       false,
       400,
       "invalid_body",
       kInvalid},
      {"rename empty name",
       &GroupHandler::UpdateGroup,
       "PATCH",
       R"({"name":""})",
       {},
       false,
       400,
       "missing_field",
       "name is required"},
      {"rename to taken name", &GroupHandler::UpdateGroup, "PATCH", R"({"name":"Ops"})",
       [](GroupWorld& g) {
         // Only the name matters here, so the ID is not kept. A failed ASSERT leaves just this
         // lambda; the request would still be sent.
         ASSERT_TRUE(g.meta.groups.Create(g.meta.ctx(), NewUUID(), "Ops", "t", "t").ok());
       },
       false, 409, "already_exists", "a group with this name already exists"},
      {"rename update fails", &GroupHandler::UpdateGroup, "PATCH", R"({"name":"X"})",
       Sql("CREATE TRIGGER t BEFORE UPDATE ON groups BEGIN SELECT RAISE(ABORT, 'no'); END"), false,
       500, "update_failed", "update group: ", true},
      {"rename re-read finds nothing", &GroupHandler::UpdateGroup, "PATCH", R"({"name":"X"})",
       Sql("CREATE TRIGGER t AFTER UPDATE ON groups BEGIN DELETE FROM groups WHERE id = NEW.id; "
           "END"),
       false, 500, "refetch_failed", "group was updated but could not be re-read"},
      {"rename member count fails", &GroupHandler::UpdateGroup, "PATCH", R"({"name":"X"})",
       Sql("DROP TABLE user_groups"), false, 500, "lookup_failed", "list group members: ", true},
      // delete
      {"delete unknown group",
       &GroupHandler::DeleteGroup,
       "DELETE",
       "",
       {},
       true,
       404,
       "not_found",
       "group not found"},
      {"delete overrides fail", &GroupHandler::DeleteGroup, "DELETE", "",
       Sql("DROP TABLE group_table_permissions"), false, 500, "cleanup_failed",
       "delete group table permissions for group: ", true},
      {"delete memberships fail", &GroupHandler::DeleteGroup, "DELETE", "",
       Sql("DROP TABLE user_groups"), false, 500, "cleanup_failed",
       "remove all group members: ", true},
      {"delete row fails", &GroupHandler::DeleteGroup, "DELETE", "",
       Sql("CREATE TRIGGER t BEFORE DELETE ON groups BEGIN SELECT RAISE(ABORT, 'no'); END"), false,
       500, "delete_failed", "delete group: ", true},
      // listings
      {"list groups fails", &GroupHandler::ListGroups, "GET", "", Sql("DROP TABLE user_groups"),
       false, 500, "list_failed", "list groups: ", true},
      {"list members unknown group",
       &GroupHandler::ListMembers,
       "GET",
       "",
       {},
       true,
       404,
       "not_found",
       "group not found"},
      {"list members fails", &GroupHandler::ListMembers, "GET", "", Sql("DROP TABLE user_groups"),
       false, 500, "list_failed", "list group members: ", true},
      {"list permissions unknown group",
       &GroupHandler::ListGroupTablePermissions,
       "GET",
       "",
       {},
       true,
       404,
       "not_found",
       "group not found"},
      {"list permissions fails", &GroupHandler::ListGroupTablePermissions, "GET", "",
       Sql("DROP TABLE group_table_permissions"), false, 500, "list_failed",
       "list group table permissions: ", true},
      {"list permissions table lookup fails", &GroupHandler::ListGroupTablePermissions, "GET", "",
       [](GroupWorld& g) {
         // The override has to exist first: with nothing to list, no table would be looked up and
         // the request would not reach the failure.
         ASSERT_TRUE(g.meta.group_permissions
                         .Set(g.meta.ctx(), NewUUID(), g.group_id, g.orders, "read", "t")
                         .ok());
         // Dropped after the override is stored, so reading the overrides still works and the
         // table lookup is what fails.
         Break(g, "DROP TABLE meta_tables");
       },
       false, 500, "lookup_failed", "get meta table: ", true},
      // members
      {"members unknown group, bad body",
       &GroupHandler::SetMembers,
       "PUT",
       "nope",
       {},
       true,
       404,
       "not_found",
       "group not found"},
      {"members wrong type",
       &GroupHandler::SetMembers,
       "PUT",
       R"({"user_ids":"x"})",
       {},
       false,
       400,
       "invalid_body",
       kInvalid},
      {"members unknown user",
       &GroupHandler::SetMembers,
       "PUT",
       R"({"user_ids":["no\"pe"]})",
       {},
       false,
       400,
       "invalid_field",
       R"(unknown user: "no\"pe")"},
      {"members unknown user before admin",
       &GroupHandler::SetMembers,
       "PUT",
       R"({"user_ids":["{ann}","ghost","{admin}"]})",
       {},
       false,
       400,
       "invalid_field",
       R"(unknown user: "ghost")"},
      {"members admin",
       &GroupHandler::SetMembers,
       "PUT",
       R"({"user_ids":["{admin}"]})",
       {},
       false,
       400,
       "invalid_field",
       "admins cannot be added to a group"},
      {"members user lookup fails", &GroupHandler::SetMembers, "PUT", R"({"user_ids":["x"]})",
       Sql("DROP TABLE users"), false, 500, "lookup_failed", "", true},
      {"members twice",
       &GroupHandler::SetMembers,
       "PUT",
       R"({"user_ids":["{ann}","{ann}"]})",
       {},
       false,
       500,
       "set_failed",
       "add group member: ",
       true},
      // table permissions
      {"permissions unknown group, bad body",
       &GroupHandler::SetGroupTablePermissions,
       "PUT",
       "x",
       {},
       true,
       404,
       "not_found",
       "group not found"},
      {"permissions not a list",
       &GroupHandler::SetGroupTablePermissions,
       "PUT",
       R"({"permissions":{}})",
       {},
       false,
       400,
       "invalid_body",
       kInvalid},
      {"permissions entry not an object",
       &GroupHandler::SetGroupTablePermissions,
       "PUT",
       R"({"permissions":[1]})",
       {},
       false,
       400,
       "invalid_body",
       kInvalid},
      {"permissions unknown level",
       &GroupHandler::SetGroupTablePermissions,
       "PUT",
       R"({"permissions":[{"meta_table_id":"{orders}","permission":"Write"}]})",
       {},
       false,
       400,
       "invalid_field",
       R"(unknown permission: "Write")"},
      {"permissions unknown table",
       &GroupHandler::SetGroupTablePermissions,
       "PUT",
       R"({"permissions":[{"meta_table_id":"gone","permission":"read"}]})",
       {},
       false,
       400,
       "invalid_field",
       R"(unknown table: "gone")"},
      {"permissions table lookup fails", &GroupHandler::SetGroupTablePermissions, "PUT",
       R"({"permissions":[{"meta_table_id":"{orders}","permission":"read"}]})",
       Sql("DROP TABLE meta_tables"), false, 500, "lookup_failed", "get meta table: ", true},
      {"permissions current lookup fails", &GroupHandler::SetGroupTablePermissions, "PUT",
       R"({"permissions":[{"meta_table_id":"{orders}","permission":"read"}]})",
       Sql("DROP TABLE group_table_permissions"), false, 500, "lookup_failed",
       "get group table permission: ", true},
      {"permissions write fails", &GroupHandler::SetGroupTablePermissions, "PUT",
       R"({"permissions":[{"meta_table_id":"{orders}","permission":"read"}]})",
       Sql("CREATE TRIGGER t BEFORE INSERT ON group_table_permissions BEGIN "
           "SELECT RAISE(ABORT, 'no'); END"),
       false, 500, "set_failed", "set group table permission: ", true},
      {"permissions removal fails", &GroupHandler::SetGroupTablePermissions, "PUT",
       R"({"permissions":[{"meta_table_id":"{orders}","permission":"inherit"}]})",
       [](GroupWorld& g) {
         // "inherit" without a stored override deletes nothing, so the trigger below would not
         // fire without this row.
         ASSERT_TRUE(g.meta.group_permissions
                         .Set(g.meta.ctx(), NewUUID(), g.group_id, g.orders, "read", "t")
                         .ok());
         // Refuses the deletion only; the handler can still read the table and the current
         // override on its way there.
         Break(g,
               "CREATE TRIGGER t BEFORE DELETE ON group_table_permissions BEGIN "
               "SELECT RAISE(ABORT, 'no'); END");
       },
       false, 500, "delete_failed", "delete group table permission: ", true},
      {"permissions audit fails", &GroupHandler::SetGroupTablePermissions, "PUT",
       R"({"permissions":[{"meta_table_id":"{orders}","permission":"read"}]})",
       Sql("DROP TABLE audit_log"), false, 500, "audit_log_failed",
       "insert audit log entry: ", true},
  };

  for (const GroupFailure& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, because the setups drop tables and leave triggers that would
    // spoil the next one.
    GroupWorld g;
    // Rows with {} hold an empty std::function, and calling one would throw.
    if (c.setup) c.setup(g);
    // IDs are generated per world, so the placeholders can be filled only now. "{ann}" and
    // "{admin}" work like "{orders}".
    std::string body = Replace(c.body, "{orders}", g.orders);
    body = Replace(body, "{ann}", g.ann.id);
    body = Replace(body, "{admin}", g.admin.id);
    Answer a = g.Do(c.fn, c.method, body, c.unknown_group ? "no-such-group" : g.group_id);
    ExpectError(a, c.status, c.code, c.message, c.prefix);
    // A prefix alone is not enough, the store's own text must follow it: for "insert group: ", 14
    // characters, the message needs at least 15. For the row with an empty expected message this
    // demands some text at all.
    if (c.prefix) {
      EXPECT_GT(a.ErrorMessage().size(), c.message.size()) << a.raw;
    }
  }
}

// Follows groups from creation to deletion in one world. The names " sales ", "sales" and "Sales"
// exist side by side, which shows that names are neither trimmed nor folded before they are
// compared.
TEST(GroupHandlerTest, CreateRenameListAndDelete) {
  GroupWorld g;
  Answer created = g.Do(&GroupHandler::CreateGroup, "POST", R"({"name":" sales "})");
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(created.Text("name"), " sales ");  // taken as sent
  EXPECT_EQ(created.body.at("member_count").as_int64(), 0);
  EXPECT_EQ(created.Text("created_at"), created.Text("updated_at"));
  ASSERT_TRUE(ParseRFC3339(created.Text("created_at")).has_value());
  // The group named " sales ", renamed to "Sellers" further down.
  std::string id = created.Text("id");

  // Another letter case is another name.
  EXPECT_EQ(g.Do(&GroupHandler::CreateGroup, "POST", R"({"name":"sales"})").status, 201);

  // Filled through the repository, so the count in the listing is tested apart from the handler's
  // own SetMembers.
  ASSERT_TRUE(g.meta.groups.SetMembers(g.meta.ctx(), g.group_id, {g.ann.id, g.bob.id}, "t").ok());
  Answer list = g.Do(&GroupHandler::ListGroups, "GET");
  ASSERT_EQ(list.status, 200);
  // "Sales" from the world plus the two created above.
  ASSERT_EQ(list.List("groups").size(), 3u);
  // Newest first puts the world's group, with its fixed creation time, at the back.
  const json::Object& oldest = list.List("groups").back().as_object();
  EXPECT_EQ(oldest.at("name").as_string(), "Sales");
  EXPECT_EQ(oldest.at("member_count").as_int64(), 2);

  // Keeping the name renews updated_at; the count leaves out vanished users.
  g.meta.Exec("DELETE FROM users WHERE id = ?", {sql::Text(g.bob.id)});
  // Taken before the request as a lower bound for the new time. The comparison below is between
  // strings and allows equality, since both times may come out the same.
  std::string before = NowText();
  // The name is taken, but by this very group, so the answer is 200 and not 409.
  Answer same = g.Do(&GroupHandler::UpdateGroup, "PATCH", R"({"name":"Sales"})", g.group_id);
  ASSERT_EQ(same.status, 200) << same.raw;
  EXPECT_GE(same.Text("updated_at"), before);
  EXPECT_EQ(same.Text("created_at"), "2026-01-02T00:00:00Z");
  // Two memberships were set, and Bob's user row is gone.
  EXPECT_EQ(same.body.at("member_count").as_int64(), 1);
  EXPECT_EQ(g.Do(&GroupHandler::UpdateGroup, "PATCH", R"({"name":"Sellers"})", id).Text("name"),
            "Sellers");

  // Gives Ann, a member of the group, "write" on the orders table through the group alone.
  ASSERT_TRUE(
      g.meta.group_permissions.Set(g.meta.ctx(), NewUUID(), g.group_id, g.orders, "write", "t")
          .ok());
  // Ann's effective permission on the orders table, computed afresh at each call. A failed lookup
  // returns its message instead, so a mismatch shows the cause.
  auto level = [&] {
    auto r = metastore::EffectivePermission(g.meta.ctx(), g.meta.table_permissions,
                                            g.meta.group_permissions, g.ann, g.orders);
    return r.ok() ? std::string(ToString(*r)) : r.status().message();
  };
  // Shows that the override really reaches Ann; without this, "read" after the deletion would
  // prove nothing.
  EXPECT_EQ(level(), "write");
  Answer del = g.Do(&GroupHandler::DeleteGroup, "DELETE", "", g.group_id);
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.raw, "{\"status\":\"ok\"}\n");
  // Counting the whole table is enough, as no other group in this world was given members or
  // overrides.
  EXPECT_EQ(g.meta.Int("SELECT COUNT(*) FROM user_groups"), 0);
  EXPECT_EQ(g.meta.Int("SELECT COUNT(*) FROM group_table_permissions"), 0);
  EXPECT_EQ(g.meta.Int("SELECT COUNT(*) FROM groups WHERE id = ?", {sql::Text(g.group_id)}), 0);
  EXPECT_EQ(level(), "read");    // the former members get nothing from it
  EXPECT_EQ(g.AuditCount(), 0);  // group changes are not audited
}

// A group deleted while its members or its overrides are saved takes them
// along or refuses them: nothing of it is left to decide a user's access.
TEST(GroupHandlerTest, ADeletedGroupLeavesNothingBehind) {
  GroupWorld g;
  // Which request gets in first varies from run to run, so the race is repeated, each time on a
  // fresh group.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::string id = NewUUID();
    // Group names must be unique, hence "R0" to "R29".
    ASSERT_TRUE(g.meta.groups.Create(g.meta.ctx(), id, "R" + std::to_string(round), "t", "t").ok());
    // Each answer is written by one thread and read only after that thread is joined, so no lock
    // is needed.
    Answer members, overrides, deleted;
    // The threads capture this round's locals by reference and are joined before the round ends.
    std::thread a([&] {
      members =
          g.Do(&GroupHandler::SetMembers, "PUT", R"({"user_ids":[")" + g.ann.id + R"("]})", id);
    });
    // "none" differs from Ann's usual "read", so an override that survived together with her
    // membership could show in the final check.
    std::thread b([&] {
      overrides = g.Do(
          &GroupHandler::SetGroupTablePermissions, "PUT",
          R"({"permissions":[{"meta_table_id":")" + g.orders + R"(","permission":"none"}]})", id);
    });
    std::thread c([&] { deleted = g.Do(&GroupHandler::DeleteGroup, "DELETE", "", id); });
    // All three are joined before the first ASSERT. A failing one returns from the test, and
    // destroying a thread that is still joinable ends the process.
    a.join();
    b.join();
    c.join();
    // The deletion has to succeed in whatever order the three requests run.
    ASSERT_EQ(deleted.status, 200) << deleted.raw;
    // 200 when the save came before the deletion, 404 when the group was already gone. Either way
    // the counts below must be zero.
    EXPECT_TRUE(members.status == 200 || members.status == 404) << members.raw;
    EXPECT_TRUE(overrides.status == 200 || overrides.status == 404) << overrides.raw;
    EXPECT_EQ(g.meta.Int("SELECT COUNT(*) FROM user_groups WHERE group_id = ?", {sql::Text(id)}),
              0);
    EXPECT_EQ(g.meta.Int("SELECT COUNT(*) FROM group_table_permissions WHERE group_id = ?",
                         {sql::Text(id)}),
              0);
  }
  // After all rounds Ann is back at the level she has without any group.
  auto level = metastore::EffectivePermission(g.meta.ctx(), g.meta.table_permissions,
                                              g.meta.group_permissions, g.ann, g.orders);
  ASSERT_TRUE(level.ok()) << level.status().message();
  EXPECT_EQ(ToString(*level), "read");
}

TEST(GroupHandlerTest, SetMembersReplacesAndAnswersByEmail) {
  GroupWorld g;
  // Bob is sent first, yet Ann must come first in the answer, which is sorted by e-mail and not by
  // the order of the request.
  Answer set = g.Do(&GroupHandler::SetMembers, "PUT",
                    R"({"user_ids":[")" + g.bob.id + R"(",")" + g.ann.id + R"("]})", g.group_id);
  ASSERT_EQ(set.status, 200) << set.raw;
  ASSERT_EQ(set.List("members").size(), 2u);
  const json::Object& first = set.List("members")[0].as_object();
  EXPECT_EQ(first.at("email").as_string(), "ann@example.com");
  EXPECT_EQ(first.at("role").as_string(), "viewer");
  // The members are read as whole users; the hash must not get into the answer.
  EXPECT_FALSE(first.contains("password_hash"));
  // Compared as raw text, so order, fields and version must all agree between the two routes.
  EXPECT_EQ(g.Do(&GroupHandler::ListMembers, "GET", "", g.group_id).raw, set.raw);

  // A refused request changes nothing, its version included; an empty list or
  // null empties the group and counts a version.
  auto version = [&] {
    return g.meta.Int("SELECT version FROM groups WHERE id = ?", {sql::Text(g.group_id)});
  };
  // Read from the row itself, so a version counted by the refused request would show even though
  // its answer carries none.
  const int64_t before = version();
  EXPECT_EQ(g.Do(&GroupHandler::SetMembers, "PUT", R"({"user_ids":["ghost"]})", g.group_id).status,
            400);
  EXPECT_EQ(g.meta.Int("SELECT COUNT(*) FROM user_groups"), 2);
  EXPECT_EQ(version(), before);
  // An empty list, a null list and a body that is just null all mean no members.
  for (std::string body : {R"({"user_ids":[]})", R"({"user_ids":null})", "null"}) {
    // Puts Ann back each time, so every body has a membership to remove.
    ASSERT_TRUE(g.meta.groups.SetMembers(g.meta.ctx(), g.group_id, {g.ann.id}, "t").ok());
    Answer emptied = g.Do(&GroupHandler::SetMembers, "PUT", body, g.group_id);
    EXPECT_EQ(emptied.status, 200) << body;
    // Doubled braces are literal ones in a format string. The version is read after the request,
    // so with a stored version of 5 the expected text is {"members":[],"version":5} and a newline.
    EXPECT_EQ(emptied.raw, fmt::format("{{\"members\":[],\"version\":{}}}\n", version())) << body;
  }
}

// The steps build on each other: the number of audit entries goes from 1 to 2 to 3, and each step
// relies on the overrides the previous one left.
TEST(GroupHandlerTest, TablePermissionsApplyInOrderAndAuditChangesOnly) {
  GroupWorld g;
  // `entries` is the inside of the JSON list; callers join several with commas.
  auto put = [&](const std::string& entries) {
    return g.Do(&GroupHandler::SetGroupTablePermissions, "PUT",
                R"({"permissions":[)" + entries + "]}", g.group_id);
  };
  // Inserts both values unescaped, so they must not contain quotes or backslashes.
  auto entry = [](const std::string& table, const std::string& level) {
    return R"({"meta_table_id":")" + table + R"(","permission":")" + level + R"("})";
  };

  Answer first = put(entry(g.orders, "write"));
  ASSERT_EQ(first.status, 200) << first.raw;
  ASSERT_EQ(first.List("permissions").size(), 1u);
  const json::Object& p = first.List("permissions")[0].as_object();
  EXPECT_EQ(p.at("meta_table_id").as_string(), g.orders);
  EXPECT_EQ(p.at("schema_name").as_string(), "main");
  EXPECT_EQ(p.at("table_name").as_string(), "orders");
  EXPECT_EQ(p.at("permission").as_string(), "write");

  auto logged = g.meta.audit.List(g.meta.ctx(), {}, 10, 0);
  ASSERT_TRUE(logged.ok());
  ASSERT_EQ(logged->size(), 1u);
  EXPECT_EQ((*logged)[0].action, "set_group_table_permission");
  // The target names the table and the group in readable form, while the details carry the group's
  // ID.
  EXPECT_EQ((*logged)[0].target, "main.orders -> group:Sales");
  EXPECT_EQ((*logged)[0].details, R"({"group_id":")" + g.group_id + R"(","permission":"write"})");
  EXPECT_EQ((*logged)[0].user_id, g.admin.id);
  EXPECT_EQ((*logged)[0].data_source_id, g.ds);

  // Unchanged levels and "inherit" without an override write and audit nothing.
  EXPECT_EQ(put(entry(g.orders, "write") + "," + entry(g.items, "inherit")).status, 200);
  // Still the one entry from the first request: "write" was already set on orders, and items had
  // no override to remove.
  EXPECT_EQ(g.AuditCount(), 1);

  // A failing second entry keeps the first applied and audited.
  Answer partial =
      put(entry(g.items, "none") + "," + entry("gone", "read") + "," + entry(g.orders, "inherit"));
  // The entries run in order: "none" on items is applied, the unknown table stops the request, and
  // "inherit" on orders is not reached.
  EXPECT_EQ(partial.status, 400);
  EXPECT_EQ(partial.ErrorMessage(), R"(unknown table: "gone")");
  EXPECT_EQ(g.AuditCount(), 2);
  Answer now = g.Do(&GroupHandler::ListGroupTablePermissions, "GET", "", g.group_id);
  // "write" on orders, untouched because its entry came after the failing one, and "none" on
  // items.
  EXPECT_EQ(now.List("permissions").size(), 2u);

  // "inherit" removes an override; an override of a table that left the
  // catalogue is not listed.
  EXPECT_EQ(put(entry(g.orders, "inherit")).status, 200);
  EXPECT_EQ(g.AuditCount(), 3);
  // Removes only the table's catalogue entry; its override is the one left, since the one on
  // orders has just been removed.
  g.meta.Exec("DELETE FROM meta_tables WHERE id = ?", {sql::Text(g.items)});
  EXPECT_EQ(g.Do(&GroupHandler::ListGroupTablePermissions, "GET", "", g.group_id).raw,
            "{\"permissions\":[]}\n");
  // The override on items is still stored; the listing merely leaves it out.
  EXPECT_EQ(g.meta.Int("SELECT COUNT(*) FROM group_table_permissions"), 1);
}

}  // namespace
}  // namespace oxvane::handlers
