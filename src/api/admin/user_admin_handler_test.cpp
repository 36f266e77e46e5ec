/*
 * Sends requests to the user administration routes of a test server and checks the answers
 * together with the rows left in the metadata database. The fixture stores an administrator, a
 * viewer, a token for each and two catalogue tables; the tests then act through these tokens or
 * through session cookies they sign in for. State that a route cannot produce, such as an odd
 * stored role or a dropped audit table, is made with direct SQL. A table of refused requests
 * shares one database and must leave it unchanged, while the other tests follow successful changes
 * and their effect on sessions, tokens and the audit log. The last test runs pairs of requests on
 * two threads to check that an administrator remains.
 */
#include <thread>

#include "metastore/effective_permission.h"
#include "testing/api_test_server.h"

namespace oxvane::handlers {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Fixture for tests that count rows absolutely: after SetUp there are exactly two users, one of
// them an administrator, and no audit entry or permission override. Another user or override added
// here would break FailureTable, and a second administrator would also break the last_admin
// checks.
class UsersTest : public AuthServerTest {
 protected:
  void SetUp() override {
    AuthServerTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so control comes back here
    // even when the server did not start. Without this return the lines below would work on a
    // half-built fixture and bury the first failure under others.
    if (HasFatalFailure()) return;
    admin_ = AddUser("admin@example.com", "admin");
    viewer_ = AddUser("viewer@example.com", "viewer");
    // The tokens belong to the stored users, so both accounts have to exist first. Each user holds
    // one token from here on, which matters to the tests that count rows in api_tokens.
    admin_token_ = TokenFor(admin_);
    viewer_token_ = TokenFor(viewer_);
    // Both tables name ds1 as their data source, so its row goes in before them. The ID comes back
    // as data_source_id in the audit entry that SetTablePermissionsAuditsEachChange checks.
    Exec(
        "INSERT INTO data_sources (id, name, db_type, created_at, updated_at) "
        "VALUES ('ds1', 'shop', 'sqlite', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
    AddTable("t1", "orders");
    AddTable("t2", "customers");
  }

  // Adds a catalogue row only; no table of that name is created. The schema is fixed to "main", so
  // AddTable("t1", "orders") appears as "main.orders" in an audit target, while requests address
  // the table by its ID "t1".
  void AddTable(const std::string& id, const std::string& name) {
    Exec(
        "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, created_at) "
        "VALUES (?, 'ds1', 'main', ?, '2024-01-01T00:00:00Z')",
        {sql::Text(id), sql::Text(name)});
  }

  // Sends the request with the bearer token and no session cookie. For a password change this
  // means that no session counts as the caller's own and none is spared.
  ServerAnswer AsAdmin(std::string_view method, std::string_view path, std::string_view body = {}) {
    return Call(method, path, body, As::Bearer(admin_token_));
  }
  // The name says whose token is sent, not which rights it carries: the role is read from the
  // stored user. Once UpdateUserRolesAndEmail has promoted the viewer, the same call acts as an
  // administrator.
  ServerAnswer AsViewer(std::string_view method, std::string_view path,
                        std::string_view body = {}) {
    return Call(method, path, body, As::Bearer(viewer_token_));
  }

  // Counts all rows of the log, whatever their action. Tests compare it with fixed numbers, so an
  // audited step added to a test shifts each count after it.
  int64_t AuditEntries() { return Count("audit_log"); }

  // Copies taken in SetUp, which later requests do not refresh. After a PATCH their e-mail and
  // role may be out of date; the ID stays valid, so tests build paths from it and read other
  // fields again from the repository.
  metastore::User admin_;
  metastore::User viewer_;
  std::string admin_token_;
  std::string viewer_token_;
};

// One refused request and the exact answer expected for it. The status, code and message are all
// compared, so rewording a message in the handler needs the same change here.
struct UserAdminFailure {
  std::string name;
  // Picks the token: the administrator's if true, otherwise the viewer's. Guard and ownership
  // refusals need false, since an administrator would pass them.
  bool as_admin;
  std::string method;
  std::string path;  // "{admin}" and "{viewer}" stand for the users' IDs
  // Sent exactly as written; placeholders are replaced in the path alone. An empty string stands
  // for a request with no body, which the routes that need one answer with invalid_body.
  std::string body;
  int status;
  std::string code;
  std::string message;
};

// The cases run in turn against one database, and later ones rely on the two users being
// untouched, so a case whose request succeeds does not belong here. A wrong current password also
// counts toward the sign-in limit, as WrongCurrentPasswordsCountWithFailedSignIns shows; adding
// many such cases could turn later answers into 429.
TEST_F(UsersTest, FailureTable) {
  const std::string invalid = "request body is not valid JSON";
  // Several bodies also fix the order of the checks. An unknown user with body "{}" gets 404 and
  // not a complaint about missing fields, and a missing new_password is reported before the
  // current one is compared. Password limits use two units: the minimum counts characters and the
  // maximum counts bytes, so 30 euro signs of 3 bytes each pass the minimum of 10 but fail at 90
  // bytes against 72.
  const std::vector<UserAdminFailure> cases = {
      // Guards in front of the administrator routes.
      {"list as viewer", false, "GET", "/auth/users", "", 403, "forbidden",
       "this action requires the admin role"},
      {"create as viewer", false, "POST", "/auth/users", "{}", 403, "forbidden",
       "this action requires the admin role"},
      // CreateUser.
      {"create empty body", true, "POST", "/auth/users", "", 400, "invalid_body", invalid},
      {"create wrong type", true, "POST", "/auth/users", R"({"email":true})", 400, "invalid_body",
       invalid},
      {"create no password", true, "POST", "/auth/users", R"({"email":"n@example.com"})", 400,
       "missing_field", "email and password are required"},
      {"create no role", true, "POST", "/auth/users",
       R"({"email":"n@example.com","password":"long enough pw"})", 400, "invalid_field",
       "role must be one of: admin, viewer"},
      {"create role in capitals", true, "POST", "/auth/users",
       R"({"email":"n@example.com","password":"long enough pw","role":"Admin"})", 400,
       "invalid_field", "role must be one of: admin, viewer"},
      {"create short password", true, "POST", "/auth/users",
       R"({"email":"n@example.com","password":"short","role":"viewer"})", 400, "password_too_short",
       "the password must be at least 10 characters long"},
      {"create taken email", true, "POST", "/auth/users",
       R"({"email":"viewer@example.com","password":"long enough pw","role":"viewer"})", 409,
       "already_exists", "a user with this email already exists"},
      // Addresses that differ only in letter case, or a text that is no
      // address, would read as another account.
      {"create taken email in other case", true, "POST", "/auth/users",
       R"({"email":"VIEWER@Example.COM","password":"long enough pw","role":"viewer"})", 409,
       "already_exists", "a user with this email already exists"},
      {"create email with blanks around", true, "POST", "/auth/users",
       R"({"email":" n@example.com ","password":"long enough pw","role":"viewer"})", 400,
       "invalid_field", "email must not begin or end with blanks"},
      {"create email with a trailing tab", true, "POST", "/auth/users",
       R"({"email":"n@example.com\t","password":"long enough pw","role":"viewer"})", 400,
       "invalid_field", "email must not begin or end with blanks"},
      {"create email with a line break inside", true, "POST", "/auth/users",
       R"({"email":"n@exa\nmple.com","password":"long enough pw","role":"viewer"})", 400,
       "invalid_field", "email must not contain control characters"},
      {"create email without @", true, "POST", "/auth/users",
       R"({"email":"not an address","password":"long enough pw","role":"viewer"})", 400,
       "invalid_field", "email must contain one \"@\" with text on both sides"},
      {"create email with two @", true, "POST", "/auth/users",
       R"({"email":"a@b@example.com","password":"long enough pw","role":"viewer"})", 400,
       "invalid_field", "email must contain one \"@\" with text on both sides"},
      {"create email with nothing before @", true, "POST", "/auth/users",
       R"({"email":"@example.com","password":"long enough pw","role":"viewer"})", 400,
       "invalid_field", "email must contain one \"@\" with text on both sides"},
      {"create email with nothing after @", true, "POST", "/auth/users",
       R"({"email":"n@","password":"long enough pw","role":"viewer"})", 400, "invalid_field",
       "email must contain one \"@\" with text on both sides"},
      // What bcrypt cannot take whole is the chooser's error, not the server's.
      {"create password over 72 bytes", true, "POST", "/auth/users",
       R"({"email":"n@example.com","password":")" + std::string(73, 'a') + R"(","role":"viewer"})",
       400, "invalid_field", "the password must not be longer than 72 bytes (it has 73)"},
      {"create password with NUL", true, "POST", "/auth/users",
       R"({"email":"n@example.com","password":"long enough\u0000pw","role":"viewer"})", 400,
       "invalid_field", "the password must not contain a NUL character"},
      // UpdateUser.
      {"update unknown as viewer", false, "PATCH", "/auth/users/nope", "{}", 404, "not_found",
       "user not found"},
      {"update other as viewer", false, "PATCH", "/auth/users/{admin}",
       R"({"email":"x@example.com"})", 403, "forbidden", "you can only edit your own account"},
      {"update self to admin as viewer", false, "PATCH", "/auth/users/{viewer}",
       R"({"email":"viewer@example.com","role":"admin"})", 403, "forbidden",
       "only admins can change roles"},
      {"update invalid body", false, "PATCH", "/auth/users/{viewer}", "[1]", 400, "invalid_body",
       invalid},
      {"update without email", false, "PATCH", "/auth/users/{viewer}", R"({"role":"viewer"})", 400,
       "missing_field", "email is required"},
      {"update unknown role", true, "PATCH", "/auth/users/{viewer}",
       R"({"email":"viewer@example.com","role":"owner"})", 400, "invalid_field",
       "role must be one of: admin, viewer"},
      {"update to taken email", false, "PATCH", "/auth/users/{viewer}",
       R"({"email":"admin@example.com"})", 409, "already_exists",
       "a user with this email already exists"},
      {"update to taken email in capitals", false, "PATCH", "/auth/users/{viewer}",
       R"({"email":"ADMIN@EXAMPLE.COM"})", 409, "already_exists",
       "a user with this email already exists"},
      {"update to email with blanks around", false, "PATCH", "/auth/users/{viewer}",
       R"({"email":" viewer2@example.com"})", 400, "invalid_field",
       "email must not begin or end with blanks"},
      {"update to a text that is no address", false, "PATCH", "/auth/users/{viewer}",
       R"({"email":"viewer"})", 400, "invalid_field",
       "email must contain one \"@\" with text on both sides"},
      {"admin updates another to taken email in other case", true, "PATCH", "/auth/users/{viewer}",
       R"({"email":"Admin@example.com"})", 409, "already_exists",
       "a user with this email already exists"},
      {"demote the only admin", true, "PATCH", "/auth/users/{admin}",
       R"({"email":"admin@example.com","role":"viewer"})", 409, "last_admin",
       "cannot demote the last remaining admin"},
      // DeleteUser.
      {"delete self", true, "DELETE", "/auth/users/{admin}", "", 409, "cannot_delete_self",
       "you cannot delete your own account"},
      {"delete unknown", true, "DELETE", "/auth/users/nope", "", 404, "not_found",
       "user not found"},
      {"delete as viewer", false, "DELETE", "/auth/users/{admin}", "", 403, "forbidden",
       "this action requires the admin role"},
      // ChangePassword.
      {"password unknown", false, "POST", "/auth/users/nope/password", "{}", 404, "not_found",
       "user not found"},
      {"password of other as viewer", false, "POST", "/auth/users/{admin}/password",
       R"({"new_password":"long enough pw"})", 403, "forbidden",
       "you can only change your own password"},
      {"password invalid body", false, "POST", "/auth/users/{viewer}/password", "", 400,
       "invalid_body", invalid},
      {"password missing", false, "POST", "/auth/users/{viewer}/password",
       R"({"current_password":"correct horse battery"})", 400, "missing_field",
       "new_password is required"},
      {"password too short", false, "POST", "/auth/users/{viewer}/password",
       R"({"current_password":"correct horse battery","new_password":"short"})", 400,
       "password_too_short", "the password must be at least 10 characters long"},
      {"password of 30 characters in 90 bytes", false, "POST", "/auth/users/{viewer}/password",
       R"({"current_password":"correct horse battery","new_password":")" +
           std::string("€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€") + R"("})",
       400, "invalid_field", "the password must not be longer than 72 bytes (it has 90)"},
      {"password wrong current", false, "POST", "/auth/users/{viewer}/password",
       R"({"current_password":"wrong","new_password":"long enough pw"})", 401,
       "invalid_credentials", "current password is incorrect"},
      // ListUserGroups.
      {"groups unknown", true, "GET", "/auth/users/nope/groups", "", 404, "not_found",
       "user not found"},
      {"groups as viewer", false, "GET", "/auth/users/{viewer}/groups", "", 403, "forbidden",
       "this action requires the admin role"},
      // Table permissions.
      {"permissions of admin", true, "GET", "/auth/users/{admin}/table-permissions", "", 400,
       "not_applicable", "admins bypass table permissions entirely and can't be given an override"},
      {"set permissions of admin", true, "PUT", "/auth/users/{admin}/table-permissions",
       R"({"permissions":[]})", 400, "not_applicable",
       "admins bypass table permissions entirely and can't be given an override"},
      {"permissions unknown user", true, "PUT", "/auth/users/nope/table-permissions", "{}", 404,
       "not_found", "user not found"},
      {"permissions list of wrong type", true, "PUT", "/auth/users/{viewer}/table-permissions",
       R"({"permissions":"read"})", 400, "invalid_body", invalid},
      {"permission entry of wrong type", true, "PUT", "/auth/users/{viewer}/table-permissions",
       R"({"permissions":[{"meta_table_id":1,"permission":"read"}]})", 400, "invalid_body",
       invalid},
      {"unknown permission", true, "PUT", "/auth/users/{viewer}/table-permissions",
       R"({"permissions":[{"meta_table_id":"t1","permission":"Owner"}]})", 400, "invalid_field",
       "unknown permission: \"Owner\""},
      {"unknown table", true, "PUT", "/auth/users/{viewer}/table-permissions",
       R"({"permissions":[{"meta_table_id":"no\"pe","permission":"read"}]})", 400, "invalid_field",
       R"(unknown table: "no\"pe")"},
      {"permissions as viewer", false, "GET", "/auth/users/{viewer}/table-permissions", "", 403,
       "forbidden", "this action requires the admin role"},
  };
  for (const UserAdminFailure& c : cases) {
    // Adds the case name to any failure reported in this round. The comparison happens inside
    // ExpectError, whose own position would not tell which row of the table failed.
    SCOPED_TRACE(c.name);
    // A copy, because the cases are const and the placeholder has to be replaced in place.
    std::string path = c.path;
    for (auto [from, to] : {std::pair<std::string, std::string>{"{admin}", admin_.id},
                            std::pair<std::string, std::string>{"{viewer}", viewer_.id}}) {
      // Replaces the first occurrence only, which is enough as no path names the same user twice.
      // In "/auth/users/{viewer}/groups" the placeholder is found at 12 and its 8 characters give
      // way to the ID; a path without placeholders, such as "/auth/users/nope", passes through
      // unchanged.
      if (size_t at = path.find(from); at != std::string::npos) path.replace(at, from.size(), to);
    }
    ServerAnswer a =
        c.as_admin ? AsAdmin(c.method, path, c.body) : AsViewer(c.method, path, c.body);
    ExpectError(a, c.status, c.code, c.message);
  }
  // Nothing was changed by any of them.
  EXPECT_EQ(Count("users"), 2);
  EXPECT_EQ(Count("table_permissions"), 0);
  // Refused requests leave no audit entry either, including the PUT requests whose permission
  // entry was rejected.
  EXPECT_EQ(AuditEntries(), 0);
  // Read again from the repository, because admin_ is the copy from SetUp and would still say
  // administrator if the demotion had gone through.
  EXPECT_EQ(Must(users_->GetByID(ctx_, admin_.id))->role, metastore::Role::kAdmin);
}

TEST_F(UsersTest, CreateAndListUsers) {
  ServerAnswer created =
      AsAdmin("POST", "/auth/users",
              R"({"email":"New@Example.com","password":"long enough pw","role":"viewer"})");
  ASSERT_EQ(created.status, 201) << created.raw.body;
  // ElementsAre compares the order as well as the names, so this list is the complete shape of the
  // answer. A field added to it, a password hash above all, fails here.
  EXPECT_THAT(created.Keys(), ElementsAre("id", "email", "role", "created_at", "version"));
  EXPECT_EQ(created.Text("email"), "New@Example.com");  // letter case kept as sent
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(created.Text("id").size(), 36u);

  ServerAnswer listed = AsAdmin("GET", "/auth/users");
  ASSERT_EQ(listed.status, 200);
  std::vector<std::string> emails;
  for (const json::Value& u : listed.body.at("users").get_array()) {
    // The list is built from stored users, which carry a hash, so each element is checked for
    // leaking it.
    EXPECT_FALSE(u.get_object().contains("password_hash"));
    emails.emplace_back(u.at("email").get_string());
  }
  // The order of the list is left open here; what counts is that the two users of SetUp and the
  // new one are there and nobody else.
  EXPECT_THAT(emails,
              UnorderedElementsAre("admin@example.com", "viewer@example.com", "New@Example.com"));
  // The new account signs in with its password.
  json::Object login;
  login["email"] = "New@Example.com";
  login["password"] = "long enough pw";
  EXPECT_EQ(Call("POST", "/auth/login", json::Write(login)).status, 200);
}

// One continuous story in which each step starts from the state the previous one left. Moving or
// removing a step changes what the later ones see, above all the number of administrators, which
// goes from 1 to 2 and back to 1.
TEST_F(UsersTest, UpdateUserRolesAndEmail) {
  // A viewer may keep their role and change their e-mail.
  ServerAnswer self = AsViewer("PATCH", "/auth/users/" + viewer_.id,
                               R"({"email":"renamed@example.com","role":"viewer"})");
  ASSERT_EQ(self.status, 200) << self.raw.body;
  EXPECT_EQ(self.Text("email"), "renamed@example.com");
  EXPECT_THAT(self.Keys(), ElementsAre("id", "email", "role", "created_at", "version"));
  // The token keeps working across the change.
  EXPECT_EQ(AsViewer("GET", "/auth/me").Text("email"), "renamed@example.com");
  // The user's own address in other letter case is no conflict.
  ServerAnswer recased = AsViewer("PATCH", "/auth/users/" + viewer_.id,
                                  R"({"email":"Renamed@Example.com","role":"viewer"})");
  ASSERT_EQ(recased.status, 200) << recased.raw.body;
  EXPECT_EQ(recased.Text("email"), "Renamed@Example.com");
  // Back to the lower-case spelling, which the promotion and the last demotion below send as the
  // user's unchanged address.
  recased = AsViewer("PATCH", "/auth/users/" + viewer_.id,
                     R"({"email":"renamed@example.com","role":"viewer"})");
  ASSERT_EQ(recased.status, 200) << recased.raw.body;
  // An address stored before addresses were checked still lets its role change.
  Exec("UPDATE users SET email = ' legacy ' WHERE id = ?", {sql::Text(admin_.id)});
  // The address has blanks at both ends, which FailureTable shows to be refused with 400 when it
  // is new. It passes here because it equals the stored one, so the address rules apply to a
  // change and not to what is already there.
  ServerAnswer kept =
      AsAdmin("PATCH", "/auth/users/" + admin_.id, R"({"email":" legacy ","role":"admin"})");
  EXPECT_EQ(kept.status, 200) << kept.raw.body;
  Exec("UPDATE users SET email = 'admin@example.com' WHERE id = ?", {sql::Text(admin_.id)});

  // Promote, then demote the two administrators in turn: the second demotion
  // would leave none.
  ServerAnswer promoted = AsAdmin("PATCH", "/auth/users/" + viewer_.id,
                                  R"({"email":"renamed@example.com","role":"admin"})");
  ASSERT_EQ(promoted.status, 200);
  EXPECT_EQ(promoted.Text("role"), "admin");
  // The administrator demotes their own account. That is allowed because the promoted viewer is a
  // second administrator: 2 before, 1 after.
  ServerAnswer first = AsAdmin("PATCH", "/auth/users/" + admin_.id,
                               R"({"email":"admin@example.com","role":"viewer"})");
  EXPECT_EQ(first.status, 200);
  // Sent with the viewer's token, which now belongs to the only administrator. The answer is 409
  // and not the 403 for changing roles, so the caller's rights were accepted and the rule about
  // the last administrator is what refuses.
  ServerAnswer second = AsViewer("PATCH", "/auth/users/" + viewer_.id,
                                 R"({"email":"renamed@example.com","role":"viewer"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.Code(), "last_admin");
  EXPECT_EQ(Must(users_->CountAdmins(ctx_)), 1);
}

// A stored role text that names no role (hand-edited, or in other letter
// case) makes its user no administrator; the user is shown with the text as
// stored, and a change of the e-mail leaves that text as it was.
TEST_F(UsersTest, AStoredRoleNamingNoRoleGivesNoAdministratorRights) {
  int n = 0;
  // Covers both kinds of near miss, letter case and a trailing blank, then an unknown word and an
  // empty text. A role comparison that ignored case or trimmed blanks would grant rights to the
  // first three.
  for (std::string_view role : {"Admin", "ADMIN", "admin ", "owner", ""}) {
    SCOPED_TRACE(role);
    const std::string email = "odd" + std::to_string(n++) + "@example.com";
    metastore::User odd = AddUser(email, std::string(role));
    const std::string token = TokenFor(odd);

    ServerAnswer list = Call("GET", "/auth/users", {}, As::Bearer(token));
    EXPECT_EQ(list.status, 403) << list.raw.body;
    EXPECT_EQ(list.Code(), "forbidden");
    // This route has no RequireAdmin in front, so the refusal has to come from the handler's own
    // check of the caller. The two requests around it are stopped by the guard.
    ServerAnswer other =
        Call("PATCH", "/auth/users/" + viewer_.id,
             R"({"email":"viewer@example.com","role":"admin"})", As::Bearer(token));
    EXPECT_EQ(other.status, 403) << other.raw.body;
    ServerAnswer remove = Call("DELETE", "/auth/users/" + viewer_.id, {}, As::Bearer(token));
    EXPECT_EQ(remove.status, 403) << remove.raw.body;

    ServerAnswer me = Call("GET", "/auth/me", {}, As::Bearer(token));
    ASSERT_EQ(me.status, 200) << me.raw.body;
    EXPECT_EQ(me.Text("role"), role);
    ServerAnswer renamed = Call("PATCH", "/auth/users/" + odd.id,
                                R"({"email":"re)" + email + R"("})", As::Bearer(token));
    ASSERT_EQ(renamed.status, 200) << renamed.raw.body;
    EXPECT_EQ(renamed.Text("role"), role);
    // Looks at the column itself, so a rewrite to a known role name would show even if the answer
    // still repeated the old text.
    EXPECT_EQ(sql::AsText(QueryValue("SELECT role FROM users WHERE id = ?", {sql::Text(odd.id)})),
              role);
  }
  // None of them counts as an administrator: the only one is still the last.
  EXPECT_EQ(Must(users_->CountAdmins(ctx_)), 1);
  // By now five users with odd roles are stored beside the administrator. If one of them were
  // counted, this demotion would leave a remaining administrator and succeed.
  ServerAnswer demote = AsAdmin("PATCH", "/auth/users/" + admin_.id,
                                R"({"email":"admin@example.com","role":"viewer"})");
  EXPECT_EQ(demote.status, 409) << demote.raw.body;
  EXPECT_EQ(demote.Code(), "last_admin");
}

// The viewer gets a row in each dependent table first, as an empty table would prove nothing after
// the deletion.
TEST_F(UsersTest, DeletingAViewerRemovesEverythingOfTheirs) {
  std::string session = SignIn("viewer@example.com");
  OX_ASSERT_OK(table_perms_->Set(ctx_, NewUUID(), viewer_.id, "t1", "write", NowText()));
  OX_ASSERT_OK(groups_->Create(ctx_, "g1", "editors", NowText(), NowText()));
  OX_ASSERT_OK(groups_->SetMembers(ctx_, "g1", {viewer_.id}, NowText()));
  // Shows that the cookie works before the deletion, so the 401 further down can be put down to
  // it.
  ASSERT_EQ(Call("GET", "/auth/me", {}, As::Cookie(session)).status, 200);

  ServerAnswer a = AsAdmin("DELETE", "/auth/users/" + viewer_.id);
  ASSERT_EQ(a.status, 200) << a.raw.body;
  EXPECT_EQ(json::Write(a.body), R"({"status":"ok"})");
  // These tables can be counted whole because only the viewer has rows in them: the administrator
  // acts through a token and never signs in here. The administrator does own a row in api_tokens,
  // so that table is counted by user below.
  for (const char* table : {"sessions", "table_permissions", "user_groups"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
  EXPECT_EQ(sql::AsInt(QueryValue("SELECT COUNT(*) FROM api_tokens WHERE user_id = ?",
                                  {sql::Text(viewer_.id)})),
            0);
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Cookie(session)).status, 401);
  EXPECT_EQ(AsViewer("GET", "/auth/me").Code(), "invalid_token");
  // A repeated deletion finds no user and answers 404, unlike the first, so the route does not
  // report success twice.
  EXPECT_EQ(AsAdmin("DELETE", "/auth/users/" + viewer_.id).status, 404);
}

TEST_F(UsersTest, ChangePassword) {
  // Acting on oneself needs the current password, administrators included.
  ServerAnswer wrong = AsAdmin("POST", "/auth/users/" + admin_.id + "/password",
                               R"({"new_password":"a brand new pw"})");
  // A missing current_password is answered like a wrong one, with 401, rather than as a missing
  // field.
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Message(), "current password is incorrect");
  ServerAnswer own =
      AsAdmin("POST", "/auth/users/" + admin_.id + "/password",
              R"({"current_password":"correct horse battery","new_password":"a brand new pw"})");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(json::Write(own.body), R"({"status":"ok"})");

  // An administrator resets a viewer's password without knowing it.
  ServerAnswer reset = AsAdmin("POST", "/auth/users/" + viewer_.id + "/password",
                               R"({"new_password":"reset by admin"})");
  EXPECT_EQ(reset.status, 200);
  // Signing in with the new passwords shows that both were really stored; the answers above say
  // just that the requests were accepted.
  SignIn("viewer@example.com", "reset by admin");
  SignIn("admin@example.com", "a brand new pw");
  // One's own change keeps one's tokens; a reset ends the user's.
  EXPECT_EQ(AsAdmin("GET", "/auth/me").status, 200);
  EXPECT_EQ(AsViewer("GET", "/auth/me").Code(), "invalid_token");
}

// Follows three ways to change a password, which differ in what they end: from a session, through
// a token, and as a reset by an administrator. The password carries over from step to step, so
// each step has to send the one set before it.
TEST_F(UsersTest, PasswordChangeEndsOtherSessionsAndAResetEndsTokensToo) {
  std::string first = SignIn("viewer@example.com");
  std::string second = SignIn("viewer@example.com");
  std::string admin_session = SignIn("admin@example.com");
  // The viewer changes their own password from the first session.
  ServerAnswer own =
      Call("POST", "/auth/users/" + viewer_.id + "/password",
           R"({"current_password":"correct horse battery","new_password":"a brand new pw"})",
           As::Cookie(first));
  ASSERT_EQ(own.status, 200) << own.raw.body;
  // The session whose cookie made the request is kept, so the user is not signed out by their own
  // change; the other session ends.
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Cookie(first)).status, 200);
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Cookie(second)).status, 401);
  EXPECT_EQ(AsViewer("GET", "/auth/me").status, 200);  // API tokens are not sessions

  // Changed through a token, no session of the caller's survives.
  std::string third = SignIn("viewer@example.com", "a brand new pw");
  // The token identifies the user but no session, so there is none to keep. The first session,
  // spared by the previous change, ends now together with the third.
  ASSERT_EQ(AsViewer("POST", "/auth/users/" + viewer_.id + "/password",
                     R"({"current_password":"a brand new pw","new_password":"another new pw"})")
                .status,
            200);
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Cookie(first)).status, 401);
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Cookie(third)).status, 401);

  // An administrator's reset ends every session and API token of the user,
  // none of the administrator's.
  std::string fourth = SignIn("viewer@example.com", "another new pw");
  // A second token for the viewer, so that the checks below tell ending all tokens apart from
  // ending a single one.
  const std::string second_token = TokenFor(viewer_);
  // Sent with the administrator's cookie to put a session of the caller's at stake: the reset must
  // end sessions by the target user and not by who is asking.
  ASSERT_EQ(Call("POST", "/auth/users/" + viewer_.id + "/password",
                 R"({"new_password":"reset by admin"})", As::Cookie(admin_session))
                .status,
            200);
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Cookie(fourth)).status, 401);
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Cookie(admin_session)).status, 200);
  EXPECT_EQ(AsViewer("GET", "/auth/me").Code(), "invalid_token");
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Bearer(second_token)).Code(), "invalid_token");
  EXPECT_EQ(sql::AsInt(QueryValue("SELECT COUNT(*) FROM api_tokens WHERE user_id = ?",
                                  {sql::Text(viewer_.id)})),
            0);
  EXPECT_EQ(AsAdmin("GET", "/auth/me").status, 200);
}

// With the limit at 3, the count goes from 0 after the two refused requests to 2 after the loop
// and 3 after the failed sign-in, so the next attempt on either route is turned away. A further
// wrong password before that point would bring the 429 too early.
TEST_F(UsersTest, WrongCurrentPasswordsCountWithFailedSignIns) {
  UpdateSettings([](security::Settings& s) { s.login_rate_limit = 3; });
  const std::string path = "/auth/users/" + viewer_.id + "/password";
  // Refusals that guess nothing do not count.
  EXPECT_EQ(AsViewer("POST", path, R"({"new_password":"short"})").status, 400);
  // The current password is wrong here too, but new_password is missing, and that is refused
  // before any password is compared. So this is no guess and adds nothing to the count.
  EXPECT_EQ(AsViewer("POST", path, R"({"current_password":"x"})").status, 400);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        AsViewer("POST", path, R"({"current_password":"guess","new_password":"long enough pw"})")
            .status,
        401);
  }
  // Aimed at the administrator's account while the guesses before it were at the viewer's. The
  // limit is still reached, so changing accounts between guesses does not start a new count.
  EXPECT_EQ(
      Call("POST", "/auth/login", R"({"email":"admin@example.com","password":"guess"})").status,
      401);
  // Three guesses from this address: both routes refuse it now, even the right password.
  ServerAnswer limited =
      AsViewer("POST", path,
               R"({"current_password":"correct horse battery","new_password":"long enough pw"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Code(), "rate_limited");
  EXPECT_EQ(Call("POST", "/auth/login",
                 R"({"email":"admin@example.com","password":"correct horse battery"})")
                .status,
            429);
}

// The groups are created with "zeta" before "alpha", so the order of creation and of the IDs is
// the reverse of the order by name. The third group has no members and must not appear.
TEST_F(UsersTest, ListUserGroupsByName) {
  OX_ASSERT_OK(groups_->Create(ctx_, "g1", "zeta", NowText(), NowText()));
  OX_ASSERT_OK(groups_->Create(ctx_, "g2", "alpha", NowText(), NowText()));
  OX_ASSERT_OK(groups_->Create(ctx_, "g3", "unrelated", NowText(), NowText()));
  OX_ASSERT_OK(groups_->SetMembers(ctx_, "g1", {viewer_.id}, NowText()));
  OX_ASSERT_OK(groups_->SetMembers(ctx_, "g2", {viewer_.id}, NowText()));
  ServerAnswer a = AsAdmin("GET", "/auth/users/" + viewer_.id + "/groups");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(json::Write(a.body),
            R"({"groups":[{"id":"g2","name":"alpha"},{"id":"g1","name":"zeta"}]})");
  // A user without groups gets an empty array, not null or a missing key.
  EXPECT_EQ(json::Write(AsAdmin("GET", "/auth/users/" + admin_.id + "/groups").body),
            R"({"groups":[]})");
}

// Overrides, audit entries and answers are followed through one sequence: set, set again, remove,
// and an empty request. The audit count moves 0, 1, 1, 2, because an entry is written when the
// stored state changes and not for each entry sent.
TEST_F(UsersTest, SetTablePermissionsAuditsEachChange) {
  const std::string path = "/auth/users/" + viewer_.id + "/table-permissions";
  ServerAnswer set = AsAdmin("PUT", path,
                             R"({"permissions":[{"meta_table_id":"t1","permission":"write"},
                                          {"meta_table_id":"t2","permission":"inherit"}]})");
  ASSERT_EQ(set.status, 200) << set.raw.body;
  EXPECT_EQ(
      json::Write(set.body),
      R"({"permissions":[{"meta_table_id":"t1","permission":"write","schema_name":"main","table_name":"orders"}]})");
  // One entry: t2 was already "inherit".
  ASSERT_EQ(AuditEntries(), 1);
  std::vector<metastore::AuditLogEntryView> log = Must(audit_->List(ctx_, {}, 10, 0));
  // Stops the test if the list has another size, since log[0] below must exist.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].action, "set_table_permission");
  // The target names the table and the affected user in readable form. The details hold that
  // user's ID, and the entry's own user_id is the administrator who made the change.
  EXPECT_EQ(log[0].target, "main.orders -> viewer@example.com");
  EXPECT_EQ(log[0].details, R"({"permission":"write","user_id":")" + viewer_.id + "\"}");
  EXPECT_EQ(log[0].data_source_id, "ds1");
  EXPECT_EQ(log[0].user_id, admin_.id);

  // The override takes effect on the viewer's next request.
  EXPECT_EQ(
      Must(metastore::EffectivePermission(ctx_, *table_perms_, *group_table_perms_, viewer_, "t1")),
      metastore::PermissionLevel::kWrite);

  // The same value again changes nothing and records nothing.
  EXPECT_EQ(AsAdmin("PUT", path, R"({"permissions":[{"meta_table_id":"t1","permission":"write"}]})")
                .status,
            200);
  EXPECT_EQ(AuditEntries(), 1);

  // "inherit" removes the override and is recorded as such.
  ServerAnswer inherit =
      AsAdmin("PUT", path, R"({"permissions":[{"meta_table_id":"t1","permission":"inherit"}]})");
  EXPECT_EQ(json::Write(inherit.body), R"({"permissions":[]})");
  EXPECT_EQ(Count("table_permissions"), 0);
  ASSERT_EQ(AuditEntries(), 2);
  // Two entries exist by now and QueryValue is read as one value, so the LIKE picks out the
  // removal; the first entry's details say "write".
  EXPECT_EQ(sql::AsText(QueryValue("SELECT details FROM audit_log WHERE details LIKE '%inherit%'")),
            R"({"permission":"inherit","user_id":")" + viewer_.id + "\"}");

  // An empty or missing list changes nothing and answers the current state.
  EXPECT_EQ(json::Write(AsAdmin("PUT", path, "null").body), R"({"permissions":[]})");
}

TEST_F(UsersTest, SetTablePermissionsStopsAtTheFirstBadEntry) {
  const std::string path = "/auth/users/" + viewer_.id + "/table-permissions";
  ServerAnswer a = AsAdmin("PUT", path,
                           R"({"permissions":[{"meta_table_id":"t1","permission":"none"},
                                        {"meta_table_id":"gone","permission":"read"},
                                        {"meta_table_id":"t2","permission":"write"}]})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Message(), "unknown table: \"gone\"");
  // The first entry stays applied, the third was never looked at.
  EXPECT_EQ(Must(table_perms_->Get(ctx_, viewer_.id, "t1"))->permission, "none");
  EXPECT_FALSE(Must(table_perms_->Get(ctx_, viewer_.id, "t2")).has_value());
  // The log matches what was applied: one entry for t1, none for the entry that failed or the one
  // after it.
  EXPECT_EQ(AuditEntries(), 1);
}

TEST_F(UsersTest, ListingLeavesOutTablesThatLeftTheCatalogue) {
  OX_ASSERT_OK(table_perms_->Set(ctx_, NewUUID(), viewer_.id, "t1", "read", NowText()));
  OX_ASSERT_OK(table_perms_->Set(ctx_, NewUUID(), viewer_.id, "t2", "none", NowText()));
  // Drops the table from the catalogue by direct SQL, after its override was stored. The answer
  // must then name t1 alone, as there is no schema or table name left to show for t2.
  Exec("DELETE FROM meta_tables WHERE id = 't2'");
  ServerAnswer a = AsAdmin("GET", "/auth/users/" + viewer_.id + "/table-permissions");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(
      json::Write(a.body),
      R"({"permissions":[{"meta_table_id":"t1","permission":"read","schema_name":"main","table_name":"orders"}]})");
}

TEST_F(UsersTest, FailedAuditEntryIsReportedAndTheChangeStays) {
  // Makes the audit insert fail while the permission tables still work, so the request breaks
  // between its two writes.
  Exec("DROP TABLE audit_log");
  ServerAnswer a = AsAdmin("PUT", "/auth/users/" + viewer_.id + "/table-permissions",
                           R"({"permissions":[{"meta_table_id":"t1","permission":"read"}]})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Code(), "audit_log_failed");
  // Only the prefix is compared; the rest of the message is the database's own error text.
  EXPECT_THAT(a.Message(), ::testing::StartsWith("insert audit log entry: "));
  // The override is not rolled back with the failed audit entry. A caller who gets
  // audit_log_failed must not conclude that nothing changed.
  EXPECT_EQ(Must(table_perms_->Get(ctx_, viewer_.id, "t1"))->permission, "read");
}

// Two administrators act on each other at the same moment, many times over;
// whatever the interleaving, one administrator must remain.
TEST_F(UsersTest, ConcurrentChangesNeverRemoveTheLastAdministrator) {
  // A flag chooses the request of its thread: DELETE when true, a PATCH to the viewer role when
  // false.
  struct Scenario {
    std::string name;
    bool first_deletes;
    bool second_deletes;
  };
  const std::vector<Scenario> scenarios = {
      {"demote each other", false, false},
      {"delete each other", true, true},
      {"one deletes, one demotes", true, false},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Nothing here controls how the threads interleave, so each scenario is repeated to meet
    // different orders. A passing run is evidence and not proof.
    for (int round = 0; round < 8; ++round) {
      // Removes the users of SetUp in the first round and the leftovers of the previous round
      // after that. Otherwise admin_ would count as a further administrator, and the fixed
      // addresses below would already be taken. From here on admin_token_ and viewer_token_ are of
      // no use.
      Exec("DELETE FROM users");
      Exec("DELETE FROM api_tokens");
      // The "x" takes the place of a password hash. These accounts act through tokens and never
      // sign in, so it is not compared with a password.
      metastore::User a{NewUUID(), "a@example.com", "x", metastore::Role::kAdmin,
                        NowText(), NowText()};
      metastore::User b{NewUUID(), "b@example.com", "x", metastore::Role::kAdmin,
                        NowText(), NowText()};
      OX_ASSERT_OK(users_->Create(ctx_, a));
      OX_ASSERT_OK(users_->Create(ctx_, b));
      // Both tokens exist before a thread starts, so the threads compete over the requests alone.
      std::string ta = TokenFor(a), tb = TokenFor(b);
      // Builds the request from its arguments. It captures by reference and runs on both threads,
      // which works because they are joined before the round ends.
      auto act = [&](bool del, const std::string& token, const metastore::User& target) {
        if (del) return Call("DELETE", "/auth/users/" + target.id, {}, As::Bearer(token));
        return Call("PATCH", "/auth/users/" + target.id,
                    R"({"email":")" + target.email + R"(","role":"viewer"})", As::Bearer(token));
      };
      ServerAnswer ra, rb;
      // The calls cross over: a's token acts on b and b's token acts on a. Each thread writes its
      // own answer, and the answers are read after both joins, so they need no lock.
      std::thread t1([&] { ra = act(s.first_deletes, ta, b); });
      std::thread t2([&] { rb = act(s.second_deletes, tb, a); });
      t1.join();
      t2.join();
      // Each round starts with two administrators, and a successful request takes one away. A
      // count of 0 would mean that both went through, and 2 that neither did.
      ASSERT_EQ(Must(users_->CountAdmins(ctx_)), 1)
          << "round " << round << ": " << ra.raw.body << " / " << rb.raw.body;
      // Exactly one of the two went through; the other was refused, or found
      // its caller gone or demoted already.
      int ok = (ra.status == 200) + (rb.status == 200);
      EXPECT_EQ(ok, 1) << ra.raw.body << " / " << rb.raw.body;
    }
  }
}

}  // namespace
}  // namespace oxvane::handlers
