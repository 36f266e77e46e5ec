// The route table over the real guards, handlers and a migrated metadata file:
// who gets through where, 404 versus 405, and the headless answers.

#include "api/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/builtin_routes.h"
#include "auth/token.h"
#include "lib/base/random.h"
#include "lib/base/time.h"
#include "lib/http/testing.h"
#include "lib/json/json.h"
#include "testing/api_services.h"
#include "testing/meta_db.h"

namespace oxvane::api {
namespace {

using ::testing::UnorderedElementsAreArray;

// Who sends a request.
enum class Who { kAnon, kViewer, kAdmin, kBadToken };

// What an answer is, beyond its status.
inline constexpr std::string_view kPlain404 = "<plain 404>";
// The angle brackets keep the markers apart from JSON error codes such as "not_found" in the same
// field. Check compares the field with each marker before it looks at the status, so a marker
// decides which test of the body runs.
inline constexpr std::string_view kNotice = "<headless notice>";
inline constexpr std::string_view kIndex = "<index page>";

// One row of a table: a request and the answer it must get. It is an aggregate filled by position,
// so a reordered field changes what the rows mean. The last two fields have defaults, which lets a
// row stop at kind; a row that needs a body must write allow first, as {} when it has none.
struct Case {
  std::string method;
  std::string target;
  Who who;
  int status;
  // The JSON error code, one of the markers above, or "" for a JSON success
  // answer of the handler.
  std::string_view kind;
  // Read by Check for a 405 answer alone. An empty list is then a demand too: the answer must
  // carry no Allow value, as in the FETCH row.
  std::vector<std::string> allow = {};
  std::string body = {};
};

// Names the row in a failure message. The array is indexed by the enumerator's value, so it must
// list its words in the order of Who: kBadToken is 3 and finds "bad token".
std::string Describe(const Case& c) {
  static const char* kWho[] = {"anonymous", "viewer", "admin", "bad token"};
  return c.method + " " + c.target + " as " + kWho[static_cast<int>(c.who)];
}

// Sends requests straight into the router, with no socket. GoogleTest makes a new fixture object
// for each test, so the users, tokens, services and router are built again each time and a setting
// changed in one test does not reach the next. SetUp prepares the callers, Serve sends one request
// and Check compares its answer with a row.
class RouterTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it must be asked for
    // here. Going on would build the services on a database that may not be open.
    if (HasFatalFailure()) return;
    api_ = std::make_unique<testing::ApiServices>(db_, dir_);
    // Built once per test. Tests that change settings or the headless switch do so after this
    // point, so their requests show that the routes read the current state instead of a copy taken
    // here.
    router_ = api_->Router();
    viewer_ = AddUser("viewer@example.com", "viewer");
    admin_ = AddUser("admin@example.com", "admin");
    viewer_token_ = TokenFor(viewer_);
    admin_token_ = TokenFor(admin_);
  }

  // Writes the account through the repository, not through a route. The stored hash is no bcrypt
  // hash, so no password can match it; the tests authenticate by token, and the test of wrong
  // current passwords counts on each guess being refused. A failed write is reported but does not
  // stop the test.
  metastore::User AddUser(std::string email, std::string role) {
    metastore::User u{NewUUID(),
                      std::move(email),
                      "not-a-bcrypt-hash",
                      metastore::StoredRole::FromText(role),
                      NowText(),
                      NowText()};
    OX_EXPECT_OK(api_->users.Create(ctx_, u));
    return u;
  }

  // The store receives the hash alone, and the clear token is returned to the caller, who must
  // keep it: it is what the Authorization header carries later and cannot be read back from the
  // stored row.
  std::string TokenFor(const metastore::User& user) {
    std::string token = metastore::Must(auth::GenerateToken());
    OX_EXPECT_OK(api_->tokens.Create(
        ctx_, metastore::APIToken{NewUUID(), user.id, "test", auth::HashToken(token), NowText(),
                                  std::nullopt}));
    return token;
  }

  // Builds one request, runs the router on it and returns what the recorder caught. An anonymous
  // request has no Authorization header at all, while kBadToken sends a Bearer header with a token
  // that no row holds; the two lead to different codes, "not_authenticated" and "invalid_token".
  http::ResponseRecorder Serve(std::string method, std::string target, Who who,
                               std::string body = {}) {
    http::Headers headers;
    if (who == Who::kViewer) headers.Add("Authorization", "Bearer " + viewer_token_);
    if (who == Who::kAdmin) headers.Add("Authorization", "Bearer " + admin_token_);
    if (who == Who::kBadToken) headers.Add("Authorization", "Bearer not-a-token");
    http::Request req = http::MakeRequest(method, target, std::move(body), std::move(headers));
    http::ResponseRecorder rec;
    router_(req, rec);
    return rec;
  }

  // Branch order matters. The markers come first because they name bodies that are not JSON, then
  // 405, whose body must be empty, and what is left must parse as JSON. Example: GET /healthz with
  // 200 and "" reaches the last branch, parses, has no error object, and ErrorCode gives "" as the
  // row asks.
  void Check(const Case& c) {
    SCOPED_TRACE(Describe(c));
    http::ResponseRecorder rec = Serve(c.method, c.target, c.who, c.body);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    if (c.kind == kPlain404) {
      EXPECT_EQ(rec.body(), "404 page not found\n");
    } else if (c.kind == kNotice) {
      EXPECT_EQ(rec.body(), kHeadlessNotice);
      EXPECT_EQ(rec.headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.headers().Get("X-Content-Type-Options"), "nosniff");
    } else if (c.kind == kIndex) {
      EXPECT_THAT(rec.body(), ::testing::HasSubstr("<html"));
    } else if (c.status == 405) {
      EXPECT_EQ(rec.body(), "");
    } else {
      Result<json::Value> v = json::Parse(rec.body());
      ASSERT_TRUE(v.ok()) << rec.body();
      EXPECT_EQ(ErrorCode(*v), c.kind) << rec.body();
    }
    if (c.status == 405) {
      EXPECT_THAT(rec.headers().Values("Allow"), UnorderedElementsAreArray(c.allow));
    }
  }

  // Returns the text at error.code. A missing or oddly typed step on the way gives "" instead of
  // an exception, which is the same value the tables use for a success; the status beside it tells
  // the cases apart.
  static std::string ErrorCode(const json::Value& v) {
    const json::Value* e = v.is_object() ? v.get_object().if_contains("error") : nullptr;
    if (e == nullptr || !e->is_object()) return "";
    const json::Value* code = e->get_object().if_contains("code");
    return code != nullptr && code->is_string() ? std::string(code->get_string()) : "";
  }

  // Asks the version route as the given caller, who must get 200 whoever it is. An answer without
  // the key returns "<missing>", since "" is a real answer here: the key is present and the
  // version withheld.
  std::string Version(Who who) {
    http::ResponseRecorder rec = Serve("GET", "/api/v1/version", who);
    EXPECT_EQ(rec.code(), 200);
    Result<json::Value> v = json::Parse(rec.body());
    if (!v.ok() || !v->is_object() || !v->get_object().contains("version")) return "<missing>";
    return std::string(v->get_object().at("version").get_string());
  }

  std::unique_ptr<testing::ApiServices> api_;
  http::Handler router_;
  metastore::User viewer_;
  metastore::User admin_;
  std::string viewer_token_;
  std::string admin_token_;
};

TEST_F(RouterTest, GuardsOfEachRouteFamily) {
  const std::string me = "/api/v1/auth/users/" + viewer_.id;
  // The code tells how far a request came. 401 means no accepted caller and 403 a caller without
  // the role, both from a guard; "invalid_body" or "not_found" comes from the handler, since x, w
  // and sqlite name nothing in the fresh database. A plain 404 comes from the router, which knows
  // no such path. That is how a refused viewer and an admitted administrator can be told apart
  // without changing any data.
  const std::vector<Case> cases = {
      // Public routes: the handler answers whoever asks.
      {"GET", "/api/v1/auth/setup-status", Who::kAnon, 200, ""},
      {"GET", "/api/v1/auth/password-policy", Who::kAnon, 200, ""},
      {"GET", "/api/v1/project-settings", Who::kAnon, 200, ""},
      {"POST", "/api/v1/auth/login", Who::kAnon, 400, "invalid_body"},
      // Signed-in routes.
      {"GET", "/api/v1/auth/me", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/auth/me", Who::kBadToken, 401, "invalid_token"},
      {"GET", "/api/v1/auth/me", Who::kViewer, 200, ""},
      {"GET", "/api/v1/auth/tokens", Who::kViewer, 200, ""},
      {"POST", "/api/v1/auth/logout", Who::kAnon, 401, "not_authenticated"},
      {"PATCH", me, Who::kAnon, 401, "not_authenticated"},
      {"PATCH", me, Who::kViewer, 400, "invalid_body"},  // its own account: the handler runs
      {"POST", me + "/password", Who::kAnon, 401, "not_authenticated"},
      // Administrator routes of the signed-in group.
      {"GET", "/api/v1/auth/users", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/auth/users", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/auth/users", Who::kAdmin, 200, ""},
      {"GET", me + "/table-permissions", Who::kViewer, 403, "forbidden"},
      {"GET", me + "/table-permissions", Who::kAdmin, 200, ""},
      {"DELETE", me, Who::kViewer, 403, "forbidden"},
      {"PUT", "/api/v1/project-settings", Who::kAnon, 401, "not_authenticated"},
      {"PUT", "/api/v1/project-settings", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/security-settings", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/security-settings", Who::kAdmin, 200, ""},
      {"GET", "/api/v1/system", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/system", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/system", Who::kAdmin, 200, ""},
      // Data sources: signed-in callers list, administrators change. The
      // administrator guard stands on routes, not on the mount.
      {"GET", "/api/v1/datasources", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/datasources", Who::kViewer, 200, ""},
      {"GET", "/api/v1/datasources/", Who::kViewer, 200, ""},
      {"GET", "/api/v1/datasources/x/tables", Who::kViewer, 404, "not_found"},
      {"POST", "/api/v1/datasources", Who::kViewer, 403, "forbidden"},
      {"POST", "/api/v1/datasources", Who::kAdmin, 400, "invalid_body"},
      {"POST", "/api/v1/datasources/x/sync", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/datasources/x/download", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/datasources/x/webhooks", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/datasources/x/webhooks", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/datasources/x/webhooks", Who::kAdmin, 200, ""},
      {"POST", "/api/v1/datasources/x/webhooks", Who::kViewer, 403, "forbidden"},
      {"POST", "/api/v1/datasources/x/webhooks", Who::kAdmin, 404, "not_found"},
      {"PATCH", "/api/v1/datasources/x/webhooks/w", Who::kViewer, 403, "forbidden"},
      {"PATCH", "/api/v1/datasources/x/webhooks/w", Who::kAdmin, 404, "not_found"},
      {"DELETE", "/api/v1/datasources/x/webhooks/w", Who::kAnon, 401, "not_authenticated"},
      {"DELETE", "/api/v1/datasources/x/webhooks/w", Who::kAdmin, 404, "not_found"},
      {"GET", "/api/v1/datasources/x/webhooks/w", Who::kAdmin, 405, "", {"PATCH", "DELETE"}},
      {"GET", "/api/v1/datasources/x/export-schema", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/datasources/x/export-schema", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/datasources/x/export-schema", Who::kAdmin, 404, "not_found"},
      {"POST", "/api/v1/datasources/x/import-schema", Who::kViewer, 403, "forbidden"},
      {"POST", "/api/v1/datasources/x/import-schema", Who::kAdmin, 404, "not_found"},
      {"GET", "/api/v1/datasources/x/unknown", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/datasources/x/unknown", Who::kViewer, 404, kPlain404},
      // A static segment and a parameter at the same place serve different
      // methods: "sqlite" is a data-source ID for DELETE.
      {"DELETE", "/api/v1/datasources/sqlite", Who::kAdmin, 404, "not_found"},
      {"DELETE", "/api/v1/datasources/sqlite", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/datasources/sqlite", Who::kAdmin, 405, "", {"POST", "DELETE"}},
      {"GET", "/api/v1/datasources/sqlite", Who::kAnon, 401, "not_authenticated"},
      // Subtrees with the administrator guard on the mount.
      {"GET", "/api/v1/audit-log", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/audit-log", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/audit-log", Who::kAdmin, 200, ""},
      {"GET", "/api/v1/audit-log/", Who::kAdmin, 200, ""},
      {"GET", "/api/v1/groups", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/groups", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/groups", Who::kAdmin, 200, ""},
      {"GET", "/api/v1/groups/x/members", Who::kAdmin, 404, "not_found"},
      // Mount guards answer unknown paths and wrong methods too.
      {"GET", "/api/v1/groups/x/y", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/groups/x/y", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/groups/x/y", Who::kAdmin, 404, kPlain404},
      {"OPTIONS", "/api/v1/groups", Who::kAnon, 401, "not_authenticated"},
      {"OPTIONS", "/api/v1/groups", Who::kAdmin, 405, "", {"GET", "POST"}},
      {"DELETE", "/api/v1/audit-log", Who::kViewer, 403, "forbidden"},
      {"DELETE", "/api/v1/audit-log", Who::kAdmin, 405, "", {"GET"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(RouterTest, UnknownPathsAndWrongMethods) {
  // Compare with the groups rows of the test above, where the guard stands on the mount and an
  // anonymous OPTIONS gets 401. Here the router settles method and path first: PUT on
  // /api/v1/auth/me answers 405 with Allow GET to a caller who sent no token. HEAD is not served
  // by a GET route, and a trailing slash makes another path.
  const std::vector<Case> cases = {
      // Route guards do not run for a wrong method or an unknown path.
      {"PUT", "/api/v1/auth/me", Who::kAnon, 405, "", {"GET"}},
      {"OPTIONS", "/api/v1/auth/me", Who::kAnon, 405, "", {"GET"}},
      {"QUERY", "/api/v1/auth/me", Who::kAnon, 405, "", {"GET"}},
      {"DELETE", "/api/v1/auth/tokens", Who::kAnon, 405, "", {"GET", "POST"}},
      {"DELETE", "/api/v1/project-settings", Who::kAnon, 405, "", {"GET", "PUT"}},
      {"FETCH", "/api/v1/auth/me", Who::kAdmin, 405, "", {}},
      {"GET", "/api/v1/auth/unknown", Who::kAnon, 404, kPlain404},
      {"GET", "/api/v1/auth/me/", Who::kViewer, 404, kPlain404},
      {"DELETE", "/api/v1/auth/tokens/", Who::kViewer, 404, kPlain404},
      {"GET", "/api/v1/tables/x/unknown", Who::kAnon, 404, kPlain404},
      {"GET", "/api/v1/scripts", Who::kAnon, 404, kPlain404},
      {"GET", "/api/v1", Who::kAnon, 404, kPlain404},
      {"GET", "/api/v1/", Who::kAnon, 404, kPlain404},
      {"GET", "/api", Who::kAnon, 200, kIndex},
      {"GET", "/", Who::kAnon, 200, kIndex},
      {"GET", "/some/page", Who::kAnon, 200, kIndex},
      // The health probe.
      {"GET", "/healthz", Who::kAnon, 200, ""},
      {"POST", "/healthz", Who::kAnon, 405, "", {"GET"}},
      {"HEAD", "/healthz", Who::kAnon, 405, "", {"GET"}},
      // An encoded slash stays inside its parameter; an empty segment matches a
      // parameter with an empty value. Both reach the handler, which knows no
      // such group.
      {"GET", "/api/v1/groups/a%2Fb/members", Who::kAdmin, 404, "not_found"},
      {"GET", "/api/v1/groups//members", Who::kAdmin, 404, "not_found"},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(RouterTest, HeadlessInstance) {
  api_->headless->SetRuntimeDisabled(true);
  // Three kinds of answer: paths without a route, the index page among them, get the notice;
  // sign-in and setup routes get a JSON 404 with code "headless"; the other routes listed work as
  // before. Sign-out shows the guard order: an anonymous caller is stopped with 401, and a viewer
  // passes that guard and meets the headless one.
  const std::vector<Case> cases = {
      {"GET", "/", Who::kAnon, 404, kNotice},
      {"GET", "/api/v1/auth/unknown", Who::kAnon, 404, kNotice},
      {"GET", "/healthz", Who::kAnon, 200, ""},
      {"GET", "/api/v1/version", Who::kAnon, 200, ""},
      {"GET", "/api/v1/auth/password-policy", Who::kAnon, 200, ""},
      {"GET", "/api/v1/project-settings", Who::kAnon, 200, ""},
      {"POST", "/api/v1/auth/login", Who::kAnon, 404, "headless"},
      {"GET", "/api/v1/auth/setup-status", Who::kAnon, 404, "headless"},
      {"POST", "/api/v1/auth/setup", Who::kAnon, 404, "headless"},
      // RequireAuth stands before the headless guard on sign-out.
      {"POST", "/api/v1/auth/logout", Who::kAnon, 401, "not_authenticated"},
      {"POST", "/api/v1/auth/logout", Who::kViewer, 404, "headless"},
      // API tokens keep working.
      {"GET", "/api/v1/auth/me", Who::kViewer, 200, ""},
      {"GET", "/api/v1/groups", Who::kAdmin, 200, ""},
  };
  for (const Case& c : cases) Check(c);

  api_->headless->SetRuntimeDisabled(false);
  Check({"GET", "/", Who::kAnon, 200, kIndex});
  Check({"POST", "/api/v1/auth/logout", Who::kViewer, 200, ""});
}

TEST_F(RouterTest, VersionFollowsExposeVersionOrAnAttachedCaller) {
  // The route is public, so a bad token is not refused: it gets 200 with an empty version, as an
  // anonymous caller does. A known caller sees the version even while the setting is off.
  EXPECT_EQ(Version(Who::kAnon), "");
  EXPECT_EQ(Version(Who::kBadToken), "");
  EXPECT_EQ(Version(Who::kViewer), "1.2.1");

  security::Settings s = *api_->settings.Get();
  s.expose_version = true;
  api_->settings.Set(s);
  EXPECT_EQ(Version(Who::kAnon), "1.2.1");
  EXPECT_EQ(Version(Who::kBadToken), "1.2.1");
}

TEST_F(RouterTest, SignInAndSetupShareTheLoginLimiter) {
  security::Settings s = *api_->settings.Get();
  // Two requests fill the limit. With login_count_failures_only off, a request counts whatever its
  // outcome: the login takes the first place, the setup the second, and the next login gets 429
  // before its empty body is judged, or it would answer "invalid_body" again.
  s.login_rate_limit = 2;
  s.login_count_failures_only = false;
  api_->settings.Set(s);
  Check({"POST", "/api/v1/auth/login", Who::kAnon, 400, "invalid_body"});
  Check({"POST", "/api/v1/auth/setup", Who::kAnon, 400, "invalid_body"});
  Check({"POST", "/api/v1/auth/login", Who::kAnon, 429, "rate_limited"});
  // Other routes are not counted.
  Check({"GET", "/api/v1/auth/setup-status", Who::kAnon, 200, ""});
}

TEST_F(RouterTest, WrongCurrentPasswordsShareTheLoginLimiter) {
  security::Settings s = *api_->settings.Get();
  // Trace with a limit of 2: the short new password is refused with 400 and does not count; the
  // two wrong guesses are failures one and two; the third guess gets 429. The login at the end, a
  // different route with a different caller, is refused as well, because both routes draw on the
  // same count.
  s.login_rate_limit = 2;
  api_->settings.Set(s);
  const std::string path = "/api/v1/auth/users/" + viewer_.id + "/password";
  // The new password is long enough, so the request gets past the length rule and is judged by its
  // current password.
  const std::string guess = R"({"current_password":"guess","new_password":"long enough pw"})";
  Check({"POST",
         path,
         Who::kViewer,
         400,
         "password_too_short",
         {},
         R"({"current_password":"guess","new_password":"short"})"});
  Check({"POST", path, Who::kViewer, 401, "invalid_credentials", {}, guess});
  Check({"POST", path, Who::kViewer, 401, "invalid_credentials", {}, guess});
  Check({"POST", path, Who::kViewer, 429, "rate_limited", {}, guess});
  Check({"POST", "/api/v1/auth/login", Who::kAnon, 429, "rate_limited"});
}

// The table and view routes: reads admit read permission or, anonymously, a
// public table; everything else needs an administrator.
TEST_F(RouterTest, TableAndViewRouteGuards) {
  const std::string ds = NewUUID(), open = NewUUID(), closed = NewUUID();
  metastore::DataSource source;
  source.id = ds;
  source.name = "ds";
  source.db_type = sql::DbType::kSQLite;
  source.file_path = dir_.File("user.db");
  source.status = "pending";
  source.created_at = source.updated_at = NowText();
  OX_ASSERT_OK(api_->data_sources.Create(ctx_, source));
  for (const auto& [id, pub] : {std::pair{open, 1}, std::pair{closed, 0}}) {
    OX_ASSERT_OK(db_->Exec(ctx_,
                           "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, "
                           "created_at, public_read) VALUES (?, ?, 'main', ?, 'x', ?)",
                           {sql::Text(id), sql::Text(ds), sql::Text(id), int64_t{pub}})
                     .status());
  }
  metastore::View plain;
  plain.meta_table_id = closed;
  plain.name = "mine";
  const std::string view_id = metastore::Must(api_->views.Create(ctx_, plain)).id;
  // An explicit "none" for the viewer on the closed table. A read then answers 404 instead of 403,
  // so the viewer is not told that the table exists, while an anonymous caller gets 401 for it.
  OX_ASSERT_OK(api_->table_permissions.Set(ctx_, NewUUID(), viewer_.id, closed, "none", NowText()));

  const std::string t_open = "/api/v1/tables/" + open, t_closed = "/api/v1/tables/" + closed;
  const std::string v = "/api/v1/views/" + view_id;
  // No row changes data, so their order is free. The refused public-read writes carry a valid
  // body, which means the guard alone stops them; the administrator sends 1 in place of a boolean
  // and is refused by the handler, and the table stays public. For an unknown view the viewer gets
  // 403 and the administrator 404: the role is checked before the view is looked up, so the
  // viewer's answer does not depend on the ID.
  const std::vector<Case> cases = {
      {"GET", t_open, Who::kAnon, 200, ""},
      {"GET", t_open + "/views", Who::kAnon, 200, ""},
      {"GET", t_closed, Who::kAnon, 401, "not_authenticated"},
      {"GET", t_closed + "/views", Who::kAnon, 401, "not_authenticated"},
      {"GET", t_closed, Who::kViewer, 404, "not_found"},  // permission "none"
      {"GET", t_open, Who::kViewer, 200, ""},
      {"GET", t_closed, Who::kAdmin, 200, ""},
      // Writes on a public table stay closed to anonymous callers and viewers.
      {"PUT",
       t_open + "/public-read",
       Who::kAnon,
       401,
       "not_authenticated",
       {},
       R"({"public_read":false})"},
      {"PUT",
       t_open + "/public-read",
       Who::kViewer,
       403,
       "forbidden",
       {},
       R"({"public_read":false})"},
      {"PUT", t_open + "/display-column", Who::kViewer, 403, "forbidden"},
      {"PUT", t_open + "/column-order", Who::kViewer, 403, "forbidden"},
      {"PUT", t_open + "/columns/c/display-name", Who::kViewer, 403, "forbidden"},
      {"PUT", t_open + "/columns/c/format", Who::kViewer, 403, "forbidden"},
      {"PUT", t_open + "/columns/c/ui-type", Who::kAnon, 401, "not_authenticated"},
      {"POST", t_open + "/columns", Who::kViewer, 403, "forbidden"},
      {"POST", t_open + "/columns/foreign-key", Who::kViewer, 403, "forbidden"},
      {"DELETE", t_open + "/columns/c", Who::kViewer, 403, "forbidden"},
      {"POST", t_open + "/views", Who::kAnon, 401, "not_authenticated"},
      {"POST", t_open + "/views", Who::kViewer, 403, "forbidden"},
      {"PATCH", v, Who::kAnon, 401, "not_authenticated"},
      {"PATCH", v, Who::kViewer, 403, "forbidden"},
      {"DELETE", v, Who::kViewer, 403, "forbidden"},
      {"DELETE", "/api/v1/views/unknown", Who::kViewer, 403, "forbidden"},
      {"POST", "/api/v1/datasources/" + ds + "/tables", Who::kViewer, 403, "forbidden"},
      // Administrators reach the handlers.
      {"PUT",
       t_open + "/public-read",
       Who::kAdmin,
       400,
       "invalid_body",
       {},
       R"({"public_read":1})"},
      {"DELETE", t_open + "/columns/c", Who::kAdmin, 404, "not_found"},
      {"DELETE", "/api/v1/views/unknown", Who::kAdmin, 404, "not_found"},
      {"POST",
       "/api/v1/datasources/" + ds + "/tables",
       Who::kAdmin,
       400,
       "missing_field",
       {},
       "{}"},
  };
  for (const Case& c : cases) Check(c);
}
}  // namespace
}  // namespace oxvane::api
