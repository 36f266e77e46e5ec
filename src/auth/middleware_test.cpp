/*
 * Sends requests through the guards, backed by a migrated metadata database, and compares the
 * status, the error body and what the guarded handler saw. GuardTest seeds users, tokens, sessions
 * and tables whose ages and permissions lie on both sides of the rules under test. Chain puts a
 * recording handler behind a guard, and Serve runs one request through it. Expectations in the
 * tests rest on this seed, so a changed age, role or override in SetUp changes the right answers
 * further down.
 */
#include "auth/middleware.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/context.h"
#include "auth/read_access.h"
#include "auth/token.h"
#include "headless/state.h"
#include "lib/base/time.h"
#include "lib/http/testing.h"
#include "lib/json/json.h"
#include "metastore/meta_repo.h"
#include "security/middleware.h"
#include "testing/meta_db.h"
#include "wire/write.h"

namespace oxvane::auth {
namespace {

using ::testing::HasSubstr;

// Names the wrapping that Guarded builds. The admin and table guards only read an attached user,
// so their chains include RequireAuth; kPublicRead stands alone because it identifies the caller
// itself.
enum class Guard { kRequireAuth, kTry, kAdmin, kTableRead, kTableWrite, kPublicRead };

// The parentheses matter: they give 40 copies of the letter M, while braces would make a string of
// the two characters with the codes 40 and 'M'.
const std::string kMaster(40, 'M');

// A negative count lies in the future: DaysAgo(-1) is this time tomorrow, which serves as the
// expiry of a live session.
std::string DaysAgo(int days) {
  return FormatTimeUTC(std::chrono::system_clock::now() - std::chrono::hours(24) * days);
}

// What the guarded handler saw.
struct Seen {
  // Stays false when the guard answers by itself, which shows that a refused request did not get
  // as far as the handler.
  bool called = false;
  std::string user_id;
  std::string permission;
  // The ID of the table a guard handed down for the path's table, "" for none;
  // and whether one was handed down for any other table.
  std::string handed_table;
  // Set when asking for a table other than the route's returns a record, which would mean that the
  // ID is ignored.
  bool handed_other = false;
};

class GuardTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // Has to follow the base SetUp, because db_ is used from here on; until now users_ was built
    // on a null database.
    users_ = metastore::UserRepo(db_);
    AddUser("admin", "admin", "2024-01-01T00:00:00Z");
    AddUser("viewer", "viewer", "2024-01-02T00:00:00Z");
    AddToken("admin-token", "admin", DaysAgo(1));
    // The ages 29 and 31 lie a full day on either side of the 30 day limit set below, so the time
    // a test takes to run cannot move a token across it.
    AddToken("viewer-token", "viewer", DaysAgo(29));
    AddToken("old-token", "viewer", DaysAgo(31));
    // No user "ghost" is ever added, so this token and the session below behave like those of a
    // deleted user.
    AddToken("ghost-token", "ghost", DaysAgo(1));
    AddSession("viewer-session", "viewer", DaysAgo(-1));
    AddSession("expired-session", "viewer", DaysAgo(1));
    AddSession("ghost-session", "ghost", DaysAgo(-1));
    // The rows in meta_tables name this data source, so it is inserted before them.
    Exec(
        "INSERT INTO data_sources (id, name, db_type, created_at, updated_at) "
        "VALUES ('ds', 'ds', 'sqlite', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
    AddTable("t-public", true);
    AddTable("t-private", false);
    AddTable("t-none", false);
    AddTable("t-read", false);
    // The overrides differ on purpose from the role default: t-none takes the viewer's read access
    // away and t-read states it outright, while t-private has no override and shows what the
    // viewer role gives by itself.
    SetOverride("viewer", "t-none", "none");
    SetOverride("viewer", "t-read", "read");

    security::Settings s;
    s.api_token_max_age_days = 30;
    // Created before the middleware, which keeps only the plain pointer. Tests change the limit
    // later through this same store.
    settings_ = std::make_unique<security::Store>(s);
    // Replaces the middleware built on null repositories by the member initializer; no request may
    // be served before this line.
    mw_ =
        NewMiddleware(metastore::SessionRepo(db_), metastore::ApiTokenRepo(db_), users_,
                      metastore::TablePermissionRepo(db_), metastore::GroupTablePermissionRepo(db_),
                      metastore::MetaRepo(db_), headless_.get(), settings_.get());
  }

  void AddUser(const std::string& id, const std::string& role, const std::string& created) {
    OX_ASSERT_OK(users_.Create(ctx_, {id, id + "@example.com", "$2b$10$x",
                                      metastore::StoredRole::FromText(role), created, created}));
  }
  // The row holds the digest from HashToken, the same function the guard applies to a presented
  // token, so the plain text given here is what a request must send. The row ID is the token plus
  // "-id", and later queries rely on that, as with 'old-token-id'. The date is the creation time.
  void AddToken(const std::string& token, const std::string& user, const std::string& created) {
    OX_ASSERT_OK(metastore::ApiTokenRepo(db_).Create(
        ctx_, {token + "-id", user, token, HashToken(token), created, std::nullopt}));
  }
  // Unlike in AddToken, the date is the expiry: DaysAgo(-1) makes a live session and DaysAgo(1)
  // one that ended yesterday.
  void AddSession(const std::string& token, const std::string& user, const std::string& expires) {
    OX_ASSERT_OK(metastore::SessionRepo(db_).Create(
        ctx_, {token + "-id", user, HashToken(token), "2024-01-01T00:00:00Z", expires}));
  }
  void AddTable(const std::string& id, bool public_read) {
    Exec(
        "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, created_at) "
        "VALUES (?, 'ds', 'main', ?, '2024-01-01T00:00:00Z')",
        {id, id});
    // The insert leaves the public flag out, so it is set in a second step, for private tables
    // too.
    OX_ASSERT_OK(metastore::MetaRepo(db_).SetTablePublicRead(ctx_, id, public_read));
  }
  void SetOverride(const std::string& user, const std::string& table, const std::string& level) {
    // The first text is the row ID, made of user and table, so each pair gets a row of its own.
    OX_ASSERT_OK(metastore::TablePermissionRepo(db_).Set(ctx_, user + table, user, table, level,
                                                         "2024-01-01T00:00:00Z"));
  }

  // The handler writes through seen, so the pointed-to object has to live until the request has
  // been served.
  http::Handler Chain(Guard g, Seen* seen) {
    http::Handler inner = [seen](http::Request& req, http::ResponseWriter& w) {
      seen->called = true;
      const metastore::User* u = UserFromContext(req);
      seen->user_id = u ? u->id : "";
      std::optional<metastore::PermissionLevel> level = TablePermissionFromContext(req);
      seen->permission = level ? std::string(ToString(*level)) : std::string();
      // Asks for the table named in the path, which is how a real handler would fetch it; a
      // request without that parameter asks for an empty ID.
      const metastore::MetaTable* t = GuardTableFromContext(req, req.Param("tableId"));
      // The ID is taken only from a record that also says public_read, so the check covers the
      // content of the handed table and not merely that one exists.
      seen->handed_table = t != nullptr && t->public_read ? t->id : "";
      // No table "t-other" is seeded, so a record returned for it could only belong to the wrong
      // table.
      seen->handed_other = GuardTableFromContext(req, "t-other") != nullptr;
      w.WriteHeader(200);
    };
    return Guarded(g, std::move(inner));
  }

  // `inner` behind the guard `g`.
  http::Handler Guarded(Guard g, http::Handler inner) {
    // The outermost call runs first. RequireAuth therefore encloses RequireAdmin and
    // RequireTablePermission, which would find no user if the nesting were turned round.
    switch (g) {
      case Guard::kRequireAuth:
        return mw_.RequireAuth()(inner);
      case Guard::kTry:
        return mw_.TryAuthenticate()(inner);
      case Guard::kAdmin:
        return mw_.RequireAuth()(RequireAdmin()(inner));
      case Guard::kTableRead:
        return mw_.RequireAuth()(
            mw_.RequireTablePermission(metastore::PermissionLevel::kRead)(inner));
      case Guard::kTableWrite:
        return mw_.RequireAuth()(
            mw_.RequireTablePermission(metastore::PermissionLevel::kWrite)(inner));
      case Guard::kPublicRead:
        return mw_.RequireTablePermissionOrPublicRead(metastore::PermissionLevel::kRead)(inner);
    }
    return inner;
  }

  // seen is not reset here. After a refused request it still holds what an earlier admitted one
  // wrote, so a test that shares one object may read it only after a request that reached the
  // handler.
  http::ResponseRecorder Serve(Guard g, http::Request req, Seen* seen) {
    http::ResponseRecorder rec;
    Chain(g, seen)(req, rec);
    return rec;
  }

  // Exists before SetUp runs, so that the middleware can take its address. Tests switch headless
  // mode on this object, and the guards notice without being rebuilt.
  std::unique_ptr<headless::State> headless_ =
      std::make_unique<headless::State>(false, kMaster, false);
  std::unique_ptr<security::Store> settings_;
  metastore::UserRepo users_{nullptr};
  // Middleware has no default constructor, so the member starts on null repositories until SetUp
  // assigns the real one. It is declared after headless_ and settings_ and thus destroyed before
  // the two objects it points to.
  Middleware mw_ = NewMiddleware(
      metastore::SessionRepo(nullptr), metastore::ApiTokenRepo(nullptr),
      metastore::UserRepo(nullptr), metastore::TablePermissionRepo(nullptr),
      metastore::GroupTablePermissionRepo(nullptr), metastore::MetaRepo(nullptr), nullptr, nullptr);
};

// Joins both parts as "code | message", so one comparison covers them. A body that is not JSON is
// returned in marked form, which puts the actual answer into the failure text instead of stopping
// the test.
std::string ErrorCode(const std::string& body) {
  Result<json::Value> v = json::Parse(body);
  if (!v.ok()) return "<not json: " + body + ">";
  const json::Value& e = v->at("error");
  return std::string(e.at("code").as_string()) + " | " + std::string(e.at("message").as_string());
}

TEST_F(GuardTest, AnswerTable) {
  // The defaults describe an admitted anonymous GET without a table. A field left out of a row is
  // still checked: a row with status 200 and no user expects the handler to see no user, and
  // likewise for the permission and the handed table.
  struct Case {
    std::string name{};
    Guard guard{};
    std::string method = "GET";
    std::string target = "/api/v1/x";
    http::Headers headers{};
    std::string table{};
    bool headless = false;
    int status = 200;
    std::string error{};  // "code | message" when status is not 200
    std::string user{};   // acting user seen by the handler
    std::string permission{};
    std::string handed_table{};  // the table the guard read and handed down
  };
  const http::Headers bearer_admin{{"Authorization", "Bearer admin-token"}};
  const http::Headers bearer_viewer{{"Authorization", "Bearer viewer-token"}};
  // The cookie name has to equal security::kSessionCookieName, or the guard would see no cookie at
  // all.
  const http::Headers cookie_viewer{{"Cookie", "oxvane_session=viewer-session"}};
  const std::string login_required = "not_authenticated | login required";
  // One text for an unknown token, a token whose user is gone and a master token with a wrong last
  // byte, so the answers do not tell these apart.
  const std::string invalid_token = "invalid_token | API token is invalid or has been revoked";
  // The rows run from credentials and their precedence through headless mode, TryAuthenticate and
  // the admin role to tables and public reads. A wrong master token, for example, has 39 times M
  // and then N: it does not match, is looked up as an API token, is not found and gives
  // invalid_token. A viewer posting to t-read is known, but has read where write is asked, so the
  // answer is 403 rather than 404.
  std::vector<Case> cases = {
      {.name = "no credentials",
       .guard = Guard::kRequireAuth,
       .status = 401,
       .error = login_required},
      {.name = "api token",
       .guard = Guard::kRequireAuth,
       .headers = bearer_viewer,
       .user = "viewer"},
      {.name = "token in query",
       .guard = Guard::kRequireAuth,
       .target = "/api/v1/x?token=viewer-token",
       .user = "viewer"},
      {.name = "blank bearer falls back to the query",
       .guard = Guard::kRequireAuth,
       .target = "/api/v1/x?token=admin-token",
       .headers = {{"Authorization", "Bearer    "}},
       .user = "admin"},
      {.name = "lower-case scheme is no bearer token",
       .guard = Guard::kRequireAuth,
       .headers = {{"Authorization", "bearer viewer-token"}},
       .status = 401,
       .error = login_required},
      {.name = "other scheme ignored, query still read",
       .guard = Guard::kRequireAuth,
       .target = "/api/v1/x?token=viewer-token",
       .headers = {{"Authorization", "Basic dXNlcjpwdw=="}},
       .user = "viewer"},
      {.name = "unknown token",
       .guard = Guard::kRequireAuth,
       .headers = {{"Authorization", "Bearer nope"}},
       .status = 401,
       .error = invalid_token},
      {.name = "unknown token wins over a valid cookie",
       .guard = Guard::kRequireAuth,
       .headers = {{"Authorization", "Bearer nope"}, {"Cookie", "oxvane_session=viewer-session"}},
       .status = 401,
       .error = invalid_token},
      {.name = "token of a deleted user",
       .guard = Guard::kRequireAuth,
       .headers = {{"Authorization", "Bearer ghost-token"}},
       .status = 401,
       .error = invalid_token},
      {.name = "token 29 days old with a 30 day limit",
       .guard = Guard::kRequireAuth,
       .headers = bearer_viewer,
       .user = "viewer"},
      {.name = "token 31 days old",
       .guard = Guard::kRequireAuth,
       .headers = {{"Authorization", "Bearer old-token"}},
       .status = 401,
       .error = "token_expired | API token has expired -- create a new one"},
      {.name = "master token, admin in store",
       .guard = Guard::kAdmin,
       .headers = {{"Authorization", "Bearer " + kMaster}},
       .user = "admin"},
      {.name = "master token while headless",
       .guard = Guard::kAdmin,
       .headers = {{"Authorization", "Bearer " + kMaster}},
       .headless = true,
       .user = "admin"},
      {.name = "master token with the last byte changed",
       .guard = Guard::kRequireAuth,
       .headers = {{"Authorization", "Bearer " + kMaster.substr(0, 39) + "N"}},
       .status = 401,
       .error = invalid_token},
      {.name = "session cookie",
       .guard = Guard::kRequireAuth,
       .headers = cookie_viewer,
       .user = "viewer"},
      {.name = "expired session",
       .guard = Guard::kRequireAuth,
       .headers = {{"Cookie", "oxvane_session=expired-session"}},
       .status = 401,
       .error = "not_authenticated | session is invalid or has expired"},
      {.name = "session of a deleted user",
       .guard = Guard::kRequireAuth,
       .headers = {{"Cookie", "oxvane_session=ghost-session"}},
       .status = 401,
       .error = "not_authenticated | session is invalid or has expired"},
      {.name = "empty cookie",
       .guard = Guard::kRequireAuth,
       .headers = {{"Cookie", "oxvane_session="}},
       .status = 401,
       .error = login_required},
      {.name = "headless refuses the cookie",
       .guard = Guard::kRequireAuth,
       .headers = cookie_viewer,
       .headless = true,
       .status = 401,
       .error = "not_authenticated | this instance is headless -- use an API token"},
      {.name = "headless without any credential",
       .guard = Guard::kRequireAuth,
       .headless = true,
       .status = 401,
       .error = "not_authenticated | this instance is headless -- use an API token"},
      {.name = "headless keeps api tokens",
       .guard = Guard::kRequireAuth,
       .headers = bearer_viewer,
       .headless = true,
       .user = "viewer"},
      {.name = "try: anonymous passes", .guard = Guard::kTry},
      {.name = "try: expired token passes anonymously",
       .guard = Guard::kTry,
       .headers = {{"Authorization", "Bearer old-token"}}},
      {.name = "try: headless ignores the cookie",
       .guard = Guard::kTry,
       .headers = cookie_viewer,
       .headless = true},
      {.name = "try: session", .guard = Guard::kTry, .headers = cookie_viewer, .user = "viewer"},
      {.name = "admin route, admin",
       .guard = Guard::kAdmin,
       .headers = bearer_admin,
       .user = "admin"},
      {.name = "admin route, viewer",
       .guard = Guard::kAdmin,
       .headers = bearer_viewer,
       .status = 403,
       .error = "forbidden | this action requires the admin role"},
      {.name = "read, no override",
       .guard = Guard::kTableRead,
       .headers = bearer_viewer,
       .table = "t-private",
       .user = "viewer",
       .permission = "read"},
      {.name = "read, admin carries write",
       .guard = Guard::kTableRead,
       .headers = bearer_admin,
       .table = "t-none",
       .user = "admin",
       .permission = "write"},
      {.name = "read, override none",
       .guard = Guard::kTableRead,
       .headers = bearer_viewer,
       .table = "t-none",
       .status = 404,
       .error = "not_found | table not found"},
      {.name = "write, override none",
       .guard = Guard::kTableWrite,
       .method = "POST",
       .headers = bearer_viewer,
       .table = "t-none",
       .status = 404,
       .error = "not_found | table not found"},
      {.name = "write, override read",
       .guard = Guard::kTableWrite,
       .method = "POST",
       .headers = bearer_viewer,
       .table = "t-read",
       .status = 403,
       .error = "forbidden | this action requires write permission on this table"},
      {.name = "write, viewer default is read",
       .guard = Guard::kTableWrite,
       .method = "POST",
       .headers = bearer_viewer,
       .table = "t-private",
       .status = 403,
       .error = "forbidden | this action requires write permission on this table"},
      {.name = "public read: anonymous GET",
       .guard = Guard::kPublicRead,
       .table = "t-public",
       .permission = "read",
       .handed_table = "t-public"},
      {.name = "public read: expired token reads anonymously",
       .guard = Guard::kPublicRead,
       .headers = {{"Authorization", "Bearer old-token"}},
       .table = "t-public",
       .permission = "read",
       .handed_table = "t-public"},
      {.name = "public read: headless cookie reads anonymously",
       .guard = Guard::kPublicRead,
       .headers = cookie_viewer,
       .table = "t-public",
       .headless = true,
       .permission = "read",
       .handed_table = "t-public"},
      {.name = "public read: anonymous POST",
       .guard = Guard::kPublicRead,
       .method = "POST",
       .table = "t-public",
       .status = 401,
       .error = login_required},
      {.name = "public read: private table",
       .guard = Guard::kPublicRead,
       .table = "t-private",
       .status = 401,
       .error = login_required},
      {.name = "public read: unknown table",
       .guard = Guard::kPublicRead,
       .table = "t-missing",
       .status = 401,
       .error = login_required},
      {.name = "public read: caller checked as a table guard",
       .guard = Guard::kPublicRead,
       .headers = bearer_viewer,
       .table = "t-none",
       .status = 404,
       .error = "not_found | table not found"},
      {.name = "public read: caller with access",
       .guard = Guard::kPublicRead,
       .headers = cookie_viewer,
       .table = "t-read",
       .user = "viewer",
       .permission = "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each round, not just for headless rows, because the rows share one state and a true
    // would otherwise carry over to the next row.
    headless_->SetRuntimeDisabled(c.headless);
    http::Request req = http::MakeRequest(c.method, c.target, "", c.headers);
    // No router runs here, so the path parameter that the table guards read is filled in by hand.
    if (!c.table.empty()) req.params["tableId"] = c.table;
    // A new object for each row, so called and user_id cannot come from the row before.
    Seen seen;
    http::ResponseRecorder rec = Serve(c.guard, std::move(req), &seen);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    if (c.status == 200) {
      EXPECT_TRUE(seen.called);
      EXPECT_EQ(seen.user_id, c.user);
      EXPECT_EQ(seen.permission, c.permission);
      EXPECT_EQ(seen.handed_table, c.handed_table);
      EXPECT_FALSE(seen.handed_other);
    } else {
      // A guard that wrote the right error but still called the handler would be caught here.
      EXPECT_FALSE(seen.called);
      EXPECT_EQ(ErrorCode(rec.body()), c.error);
      EXPECT_EQ(rec.headers().Get("Content-Type"), "application/json");
    }
  }
}

// The read access a table guard hands down for the tables that computed
// columns show: the caller's, each table decided once per request.
TEST_F(GuardTest, TableGuardsHandDownTheCallersReadAccessToOtherTables) {
  // The handler builds its list in this order, so the expected strings in the rows below must name
  // the tables in the same order.
  const std::vector<std::string> tables = {"t-public", "t-private", "t-none", "t-read"};
  struct Case {
    std::string name;
    Guard guard;
    http::Headers headers;
    std::string table;
    std::string readable;  // of `tables`, comma-separated
  };
  // An administrator reads everything, even t-none. The viewer loses just t-none through the
  // override, and an anonymous reader is left with the public table. The viewer rows expect
  // t-private although it has no override, because the role default grants read.
  const std::vector<Case> cases = {
      {"administrator",
       Guard::kTableRead,
       {{"Authorization", "Bearer admin-token"}},
       "t-private",
       "t-public,t-private,t-none,t-read"},
      {"viewer",
       Guard::kTableRead,
       {{"Authorization", "Bearer viewer-token"}},
       "t-read",
       "t-public,t-private,t-read"},
      {"administrator writing",
       Guard::kTableWrite,
       {{"Authorization", "Bearer admin-token"}},
       "t-none",
       "t-public,t-private,t-none,t-read"},
      {"signed-in reader of a public table",
       Guard::kPublicRead,
       {{"Authorization", "Bearer viewer-token"}},
       "t-public",
       "t-public,t-private,t-read"},
      {"anonymous reader of a public table", Guard::kPublicRead, {}, "t-public", "t-public"},
      // Without a table guard nothing judged the caller: no other table.
      {"no table guard", Guard::kRequireAuth, {{"Authorization", "Bearer admin-token"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string readable;
    bool decided_once = true;
    // The lambda refers to locals of this round, which is enough because the chain runs it before
    // the round ends.
    http::Handler h = [&](http::Request& req, http::ResponseWriter& w) {
      // A reference comes back even when no table guard ran; the last row expects that access to
      // deny each of the four tables.
      const records::TableReadAccess& access = ReadAccessFromContext(req);
      for (const std::string& t : tables) {
        Result<bool> may = access.MayRead(req.ctx, t);
        ASSERT_TRUE(may.ok()) << may.status().message();
        if (*may) readable += (readable.empty() ? "" : ",") + t;
      }
      // A change during the request does not change what it decided.
      SetOverride("viewer", "t-private", "none");
      Result<bool> again = access.MayRead(req.ctx, "t-private");
      // For the viewer a fresh lookup would now say no, since the override was just set to none.
      // Getting the earlier yes again shows that the answer was kept. In the other rows the
      // override does not concern the caller, so both answers agree anyway.
      decided_once = again.ok() && *again == (readable.find("t-private") != std::string::npos);
      w.WriteHeader(200);
    };
    http::Handler chain = Guarded(c.guard, h);
    http::Request req = http::MakeRequest("GET", "/api/v1/x", "", c.headers);
    if (!c.table.empty()) req.params["tableId"] = c.table;
    http::ResponseRecorder rec;
    chain(req, rec);
    ASSERT_EQ(rec.code(), 200) << rec.body();
    EXPECT_EQ(readable, c.readable);
    EXPECT_TRUE(decided_once);
    // The override written by the handler is removed again; otherwise the later row for the
    // signed-in viewer would miss t-private in its list.
    Exec("DELETE FROM table_permissions WHERE user_id = 'viewer' AND meta_table_id = 't-private'");
  }
}

TEST_F(GuardTest, TokenUseIsRecordedAndExpiryFollowsTheLiveSetting) {
  Seen seen;
  // This token is 31 days old, one more than the fixture's limit, so it is refused until the limit
  // is lifted further down.
  http::Headers old{{"Authorization", "Bearer old-token"}};
  EXPECT_EQ(Serve(Guard::kRequireAuth, http::MakeRequest("GET", "/x", "", old), &seen).code(), 401);
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM api_tokens WHERE last_used_at IS NOT NULL"),
            sql::Value(int64_t{0}))
      << "an expired token is refused before anything is written";

  // A changed copy is put back into the same store and the middleware is not rebuilt, so the 200
  // that follows shows that the limit is read anew for a request.
  security::Settings s = *settings_->Get();
  // Zero means no age limit, so the same token that was refused above is now accepted and its use
  // recorded.
  s.api_token_max_age_days = 0;
  settings_->Set(s);
  EXPECT_EQ(Serve(Guard::kRequireAuth, http::MakeRequest("GET", "/x", "", old), &seen).code(), 200);
  EXPECT_EQ(seen.user_id, "viewer");
  std::string used =
      sql::AsText(QueryValue("SELECT last_used_at FROM api_tokens WHERE id = 'old-token-id'"));
  EXPECT_TRUE(ParseRFC3339(used).has_value()) << used;
}

// The stored time has whole seconds: a use within the second already stored
// writes nothing, so token requests do not queue on the metadata write lock.
TEST_F(GuardTest, TokenUseIsWrittenAtMostOncePerSecond) {
  Exec("CREATE TABLE touches (at TEXT)");
  // The trigger adds a row for each update of last_used_at, even one that stores the same text
  // again, so it counts writes that the column alone would not show.
  Exec(
      "CREATE TRIGGER count_touches AFTER UPDATE OF last_used_at ON api_tokens "
      "BEGIN INSERT INTO touches VALUES (NEW.last_used_at); END");
  http::Headers bearer{{"Authorization", "Bearer admin-token"}};
  auto serve = [&] {
    Seen seen;
    EXPECT_EQ(Serve(Guard::kRequireAuth, http::MakeRequest("GET", "/x", "", bearer), &seen).code(),
              200);
  };
  using std::chrono::floor;
  using std::chrono::seconds;
  // The seconds before and after the loop bound the number of writes. If both readings fall in the
  // same second, at most 1 write is allowed; if the loop runs from second 10 to second 12, at most
  // 3.
  auto first = floor<seconds>(std::chrono::system_clock::now());
  for (int i = 0; i < 50; ++i) serve();
  auto last = floor<seconds>(std::chrono::system_clock::now());
  int64_t writes = sql::AsInt(QueryValue("SELECT COUNT(*) FROM touches"));
  EXPECT_GE(writes, 1);
  EXPECT_LE(writes, (last - first).count() + 1) << "one write per second at most";
  // As many different times as writes means that no second was written twice.
  EXPECT_EQ(sql::AsInt(QueryValue("SELECT COUNT(DISTINCT at) FROM touches")), writes);

  // A value of another second is replaced at the next use.
  Exec("UPDATE api_tokens SET last_used_at = '2024-01-01T00:00:00Z' WHERE id = 'admin-token-id'");
  // The update above fires the trigger too, so its row is cleared before the next request is
  // counted.
  Exec("DELETE FROM touches");
  serve();
  EXPECT_EQ(sql::AsInt(QueryValue("SELECT COUNT(*) FROM touches")), 1);
  EXPECT_NE(
      sql::AsText(QueryValue("SELECT last_used_at FROM api_tokens WHERE id = 'admin-token-id'")),
      "2024-01-01T00:00:00Z");
}

TEST_F(GuardTest, MasterTokenWithoutAdministratorActsAsSyntheticAdmin) {
  // Without a stored administrator the master token falls back to the synthetic user, whose role
  // is admin, so it still passes the RequireAdmin part of the chain.
  Exec("DELETE FROM users WHERE role = 'admin'");
  Seen seen;
  http::Headers master{{"Authorization", "Bearer " + kMaster}};
  http::ResponseRecorder rec =
      Serve(Guard::kAdmin, http::MakeRequest("GET", "/x", "", master), &seen);
  EXPECT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(seen.user_id, "master-token");

  const metastore::User u = MasterTokenUser();
  EXPECT_EQ(u.email, "master-token");
  EXPECT_EQ(u.role, metastore::Role::kAdmin);
  // The synthetic user has no stored row, so the fields that a row would fill stay empty.
  EXPECT_TRUE(u.password_hash.empty() && u.created_at.empty());
}

TEST_F(GuardTest, StoreFailuresAnswer500OrYieldNoUser) {
  // The tables are dropped one at a time, each after the checks that still need it, so that a
  // failure can be assigned to one lookup.
  Exec("DROP TABLE api_tokens");
  Seen seen;
  http::Headers token{{"Authorization", "Bearer viewer-token"}};
  http::ResponseRecorder rec =
      Serve(Guard::kRequireAuth, http::MakeRequest("GET", "/x", "", token), &seen);
  EXPECT_EQ(rec.code(), 500);
  EXPECT_THAT(ErrorCode(rec.body()), HasSubstr("auth_lookup_failed | "));
  // The same failing lookup does not stop TryAuthenticate: the handler runs and sees no user.
  EXPECT_EQ(Serve(Guard::kTry, http::MakeRequest("GET", "/x", "", token), &seen).code(), 200);
  EXPECT_EQ(seen.user_id, "");

  http::Headers cookie{{"Cookie", "oxvane_session=viewer-session"}};
  // A cookie request does not touch the token table. No tableId is set, so no override applies and
  // the viewer's default read level is enough.
  EXPECT_EQ(Serve(Guard::kTableRead, http::MakeRequest("GET", "/x", "", cookie), &seen).code(), 200)
      << "the cookie still works while only the token table is gone";
  // The session can still be read, so the caller is identified and the failure comes from the
  // permission step, with its own error code.
  Exec("DROP TABLE table_permissions");
  rec = Serve(Guard::kTableRead, http::MakeRequest("GET", "/x", "", cookie), &seen);
  EXPECT_EQ(rec.code(), 500);
  EXPECT_THAT(ErrorCode(rec.body()), HasSubstr("permission_lookup_failed | "));

  // Dropped last, because the permission check above needed a working session.
  Exec("DROP TABLE sessions");
  rec = Serve(Guard::kRequireAuth, http::MakeRequest("GET", "/x", "", cookie), &seen);
  EXPECT_EQ(rec.code(), 500);
  EXPECT_THAT(ErrorCode(rec.body()), HasSubstr("auth_lookup_failed | "));
  // SessionUser has no response to write to, so a failing store shows up as no user rather than as
  // an error.
  EXPECT_FALSE(mw_.SessionUser(http::MakeRequest("GET", "/x", "", cookie)).has_value());
}

TEST_F(GuardTest, SessionUserReadsOnlyTheCookie) {
  // A second cookie stands in front, so the session cookie has to be found by its name and not by
  // its position.
  http::Request with_cookie =
      http::MakeRequest("GET", "/x", "", {{"Cookie", "a=b; oxvane_session=viewer-session"}});
  std::optional<metastore::User> u = mw_.SessionUser(with_cookie);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->id, "viewer");
  // A token that other guards accept is given in both the header and the query, but there is no
  // cookie, so no user results.
  EXPECT_FALSE(mw_.SessionUser(http::MakeRequest("GET", "/x?token=admin-token", "",
                                                 {{"Authorization", "Bearer admin-token"}}))
                   .has_value());
  // The request is the same as the one that succeeded above; only headless mode has changed.
  headless_->SetRuntimeDisabled(true);
  EXPECT_FALSE(mw_.SessionUser(with_cookie).has_value());
}

TEST_F(GuardTest, AdministratorsSeeTheirServerErrorsUnscrubbed) {
  security::Store store{security::Settings{}};
  http::Handler failing = [](http::Request&, http::ResponseWriter& w) {
    wire::WriteError(w, 500, "boom_failed", "detailed cause");
  };
  // ScrubErrors has to enclose RequireAuth: the administrator mark is set while the inner chain
  // runs and must be there when the error answer is treated.
  http::Handler chain = security::ScrubErrors(&store, mw_.RequireAuth()(failing));
  // Both callers reach the same failing handler and get status 500. Only the detail differs: the
  // administrator's body keeps "detailed cause", the viewer's does not.
  for (const auto& [token, want_detail] :
       {std::pair<std::string, bool>{"admin-token", true}, {"viewer-token", false}}) {
    http::Request req = http::MakeRequest("GET", "/x", "", {{"Authorization", "Bearer " + token}});
    http::ResponseRecorder rec;
    chain(req, rec);
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.body().find("detailed cause") != std::string::npos, want_detail)
        << token << ": " << rec.body();
  }
}

}  // namespace
}  // namespace oxvane::auth
