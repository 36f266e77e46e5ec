/*
 * Runs the sign-in, user and setup handlers on a server thread of their own, so that tests reach
 * them through real HTTP requests. SetUp builds the repositories, then the settings store, guards,
 * limiter and handlers that point to them, and starts the server last. Call sends one request and
 * returns an Answer whose accessors read the JSON leniently. Credentials come from SignIn, which
 * uses the login endpoint, or TokenFor, which writes a row, and travel in an As. The store is
 * shared by guards, handlers and error scrubbing, so UpdateSettings takes effect while the server
 * runs.
 */
#pragma once

// Test support for the authentication handlers: a real metadata file, the real
// guards and limiter, the handler's routes on a router behind error scrubbing,
// served over loopback by lib/http's server on a free port.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handlers/route.h"
#include "api/handlers/session_handler.h"
#include "api/handlers/setup_handler.h"
#include "api/handlers/user_admin_handler.h"
#include "auth/middleware.h"
#include "auth/password.h"
#include "auth/rate_limiter.h"
#include "auth/token.h"
#include "headless/state.h"
#include "httpx/write.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/http/server.h"
#include "lib/json/json.h"
#include "lib/router/router.h"
#include "metastore/test_meta_db.h"
#include "security/middleware.h"
#include "testing/http_client.h"

namespace oxvane::handlers {

using metastore::Must;

// An installer whose availability and outcomes a test sets, counting calls.
class FakeInstaller : public SetupInstaller {
 public:
  bool DemoAvailable() override { return demo_available; }
  Status InstallDemo(const Context&, const metastore::User& admin) override {
    // Counted before the result is known, so a failing installation counts as a call too.
    ++demo_calls;
    demo_admin_email = admin.email;
    return demo_result;
  }
  Status InstallManual(const Context&) override {
    // Counted ahead of the delay, so a test can see that an installation has begun while it is
    // still running, for instance to send a second setup meanwhile.
    ++manual_calls;
    if (install_delay.count() > 0) std::this_thread::sleep_for(install_delay);
    return manual_result;
  }
  bool ManualAvailable() override { return manual_available; }
  // Has a count but no settable outcome, unlike the two installations.
  Status SkipManual(const Context&) override {
    ++skip_calls;
    return Status();
  }

  bool manual_available = true;
  bool demo_available = true;
  Status manual_result;
  Status demo_result;
  std::chrono::milliseconds install_delay{0};
  // Atomic because the handlers count on the server's side while the test reads from its own
  // thread.
  std::atomic<int> manual_calls{0};
  std::atomic<int> demo_calls{0};
  std::atomic<int> skip_calls{0};
  // A plain string without a lock: read it only after the answer to the setup call that filled it.
  std::string demo_admin_email;
};

// One answer, with its body parsed when it is JSON.
struct Answer {
  // Stays 0 when no answer arrived, which no real HTTP status equals.
  int status = 0;
  testing::HttpResponse raw;
  // Keeps its default value when the answer is not JSON; the accessors then return empty results
  // and raw.body still has the text.
  json::Value body;

  // Reads error.code: {"error":{"code":"not_found"}} gives "not_found". A missing key or a value
  // of another type gives "" instead of throwing, so a comparison fails with a readable message.
  std::string Code() const {
    const json::Value* c = body.is_object() ? body.get_object().if_contains("error") : nullptr;
    if (c == nullptr || !c->is_object()) return "";
    const json::Value* code = c->get_object().if_contains("code");
    return code && code->is_string() ? std::string(code->get_string()) : "";
  }
  std::string Message() const {
    const json::Value* c = body.is_object() ? body.get_object().if_contains("error") : nullptr;
    if (c == nullptr || !c->is_object()) return "";
    const json::Value* m = c->get_object().if_contains("message");
    return m && m->is_string() ? std::string(m->get_string()) : "";
  }
  // Gives "" for a missing key, for null and for a number alike. To prove that a field is absent,
  // use Keys.
  std::string Text(std::string_view key) const {
    const json::Value* v = body.is_object() ? body.get_object().if_contains(key) : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : "";
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    if (body.is_object()) {
      for (const auto& kv : body.get_object()) keys.emplace_back(kv.key());
    }
    return keys;
  }
  std::vector<std::string> Cookies() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : raw.headers) {
      // Header names are compared without regard to case, as HTTP demands. Each cookie is an entry
      // of its own.
      if (EqualFold(name, "Set-Cookie")) out.push_back(value);
    }
    return out;
  }
  // The value of the session cookie this answer sets, or "".
  std::string SessionToken() const {
    for (const std::string& c : Cookies()) {
      std::string prefix = std::string(kSessionCookie) + "=";
      // Cuts between the prefix and the first semicolon. With a prefix of 5 characters, "name=abc;
      // Path=/" has the semicolon at 8, so 3 characters remain: "abc". A cleared cookie yields "",
      // the same as no cookie.
      if (StartsWith(c, prefix)) return c.substr(prefix.size(), c.find(';') - prefix.size());
    }
    return "";
  }
};

// One row of a failure table of a route that takes only a body.
struct BodyCase {
  std::string name;
  std::string body;
  int status;
  std::string code;
  std::string message;
};

// Checks an error answer's status, code and message.
inline void ExpectError(const Answer& a, int status, std::string_view code,
                        std::string_view message) {
  // EXPECT instead of ASSERT, so one run shows all three mismatches, with the raw body to explain
  // a wrong status.
  EXPECT_EQ(a.status, status) << a.raw.body;
  EXPECT_EQ(a.Code(), code);
  EXPECT_EQ(a.Message(), message);
}

// Credentials of a test request: none, a session cookie or a bearer token.
struct As {
  std::string cookie;
  std::string bearer;

  static As Nobody() { return {}; }
  // The braces fill the fields by position, cookie first and bearer second, so reordering the
  // fields would swap the two kinds of credentials.
  static As Cookie(std::string token) { return As{std::move(token), ""}; }
  static As Bearer(std::string token) { return As{"", std::move(token)}; }
};

class AuthServerTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this test the
    // repositories would be built on a database that is not ready.
    if (HasFatalFailure()) return;
    users_ = std::make_unique<metastore::UserRepo>(db_);
    sessions_ = std::make_unique<metastore::SessionRepo>(db_);
    tokens_ = std::make_unique<metastore::ApiTokenRepo>(db_);
    table_perms_ = std::make_unique<metastore::TablePermissionRepo>(db_);
    group_table_perms_ = std::make_unique<metastore::GroupTablePermissionRepo>(db_);
    groups_ = std::make_unique<metastore::GroupRepo>(db_);
    meta_ = std::make_unique<metastore::MetaRepo>(db_);
    audit_ = std::make_unique<metastore::AuditLogRepo>(db_);

    security::Settings settings = security::Defaults(10, std::chrono::minutes(5));
    // Many failure cases run from one address; the limiter has its own test.
    settings.login_rate_limit = 1000;
    // Created before the guards, limiter and handlers, which are given its raw pointer.
    store_ = std::make_unique<security::Store>(settings);
    headless_ = headless::New(false, kMasterToken, false);
    guards_ = std::make_unique<auth::Middleware>(
        auth::NewMiddleware(*sessions_, *tokens_, *users_, *table_perms_, *group_table_perms_,
                            *meta_, headless_.get(), store_.get()));
    limiter_ = std::make_unique<auth::IPRateLimiter>(
        auth::NewIPRateLimiter(10, std::chrono::minutes(5), false));
    // Replaces the limits given at construction with those of the store; otherwise the raised
    // login_rate_limit would not reach the limiter. UpdateSettings does not repeat this step.
    limiter_->SetConfig(auth::RateLimitConfigFromSettings(store_.get()));
    session_ = std::make_unique<SessionHandler>(
        SessionHandler::Deps{store_.get(), *users_, *sessions_, *tokens_, trust_proxy_headers_});
    user_admin_ = std::make_unique<UserAdminHandler>(
        UserAdminHandler::Deps{store_.get(), *users_, *table_perms_, *groups_, *meta_, *audit_});
    // installer_ is passed by address, so a test can change its availability and results after
    // SetUp.
    setup_ = std::make_unique<SetupHandler>(
        SetupHandler::Deps{store_.get(), *users_, *sessions_, trust_proxy_headers_, &installer_});
    // Last, because requests can be served as soon as the thread runs and need all the objects
    // above.
    StartServer();
  }

  void TearDown() override {
    // Shutdown comes first so that Serve can return; joining before it would wait forever. The
    // tests for null and joinable matter because gtest calls TearDown even after a fatal failure
    // in SetUp.
    if (server_) server_->Shutdown();
    if (serve_thread_.joinable()) serve_thread_.join();
  }

  void StartServer() {
    auto api = std::make_shared<router::Router>();
    SessionHandler& session = *session_;
    UserAdminHandler& users = *user_admin_;
    SetupHandler& setup = *setup_;
    http::Middleware headless_guard = [this](http::Handler next) -> http::Handler {
      // next is captured by value, since the outer call has long returned when requests arrive.
      // The state is asked at each request, not once at wiring.
      return [this, next](http::Request& req, http::ResponseWriter& w) {
        if (headless::Active(headless_.get())) {
          return httpx::WriteError(w, httpx::kHeadless,
                                   "the admin UI of this instance is switched off -- use an API "
                                   "token");
        }
        next(req, w);
      };
    };
    http::Middleware rl = limiter_->Middleware();
    http::Middleware ra = guards_->RequireAuth();
    // Judges the caller that RequireAuth has identified, so ad stands after ra in the route lists.
    http::Middleware ad = auth::RequireAdmin();
    api->Handle("POST", "/auth/login", Route(session, &SessionHandler::Login),
                {headless_guard, rl});
    api->Handle("GET", "/auth/setup-status", Route(setup, &SetupHandler::SetupStatus),
                {headless_guard});
    // No ra here or on the status route: before setup there is no user who could sign in.
    api->Handle("POST", "/auth/setup", Route(setup, &SetupHandler::Setup), {headless_guard, rl});
    api->Handle("POST", "/auth/logout", Route(session, &SessionHandler::Logout),
                {ra, headless_guard});
    // This route and the token routes go without headless_guard, so a caller with an API token
    // still reaches them when the admin UI is switched off.
    api->Handle("GET", "/auth/me", Route(session, &SessionHandler::Me), {ra});
    api->Handle("GET", "/auth/tokens", Route(session, &SessionHandler::ListTokens), {ra});
    api->Handle("POST", "/auth/tokens", Route(session, &SessionHandler::CreateToken), {ra});
    api->Handle("DELETE", "/auth/tokens/{id}", Route(session, &SessionHandler::DeleteToken), {ra});
    api->Handle("GET", "/auth/users", Route(users, &UserAdminHandler::ListUsers), {ra, ad});
    api->Handle("POST", "/auth/users", Route(users, &UserAdminHandler::CreateUser), {ra, ad});
    // Only ra guards this route and the password one, so callers who are not administrators reach
    // these two handlers. The other user routes stop them at ad.
    api->Handle("PATCH", "/auth/users/{id}", Route(users, &UserAdminHandler::UpdateUser), {ra});
    api->Handle("DELETE", "/auth/users/{id}", Route(users, &UserAdminHandler::DeleteUser),
                {ra, ad});
    api->Handle("POST", "/auth/users/{id}/password",
                Route(users, &UserAdminHandler::ChangePassword), {ra});
    api->Handle("GET", "/auth/users/{id}/groups", Route(users, &UserAdminHandler::ListUserGroups),
                {ra, ad});
    api->Handle("GET", "/auth/users/{id}/table-permissions",
                Route(users, &UserAdminHandler::ListTablePermissions), {ra, ad});
    api->Handle("PUT", "/auth/users/{id}/table-permissions",
                Route(users, &UserAdminHandler::SetTablePermissions), {ra, ad});
    top_ = std::make_shared<router::Router>();
    top_->Mount("/api/v1", api);
    // Scrubbing wraps the whole router, so answers written by guards pass through it as well as
    // those of the handlers.
    server_ =
        std::make_unique<http::Server>(security::ScrubErrors(store_.get(), top_->AsHandler()));
    // Port 0 lets the system choose, and Call reads the choice from port(). Listening before the
    // thread starts means a client can connect even if Serve has not begun.
    Status st = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(st.ok()) << st.message();
    serve_thread_ = std::thread([this] { (void)server_->Serve(); });
  }

  // Connects anew for each call, so no connection state carries over between requests. path is
  // given without "/api/v1", which is added below.
  Answer Call(std::string_view method, std::string_view path, std::string_view body = {},
              const As& as = As::Nobody(), std::vector<std::string> headers = {}) {
    Answer a;
    Result<testing::HttpClient> client = testing::HttpClient::Connect(server_->port());
    EXPECT_TRUE(client.ok()) << client.status().message();
    // EXPECT records the failure but goes on, and ASSERT cannot be used in a function that returns
    // a value, hence the explicit return before the result is dereferenced.
    if (!client.ok()) return a;
    if (!as.cookie.empty())
      headers.push_back(fmt::format("Cookie: {}={}", kSessionCookie, as.cookie));
    if (!as.bearer.empty()) headers.push_back("Authorization: Bearer " + as.bearer);
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    Result<testing::HttpResponse> r =
        client->Do(method, "/api/v1" + std::string(path), body, headers);
    EXPECT_TRUE(r.ok()) << r.status().message();
    if (!r.ok()) return a;
    a.status = r->status;
    a.raw = *r;
    // A body that does not parse is no failure here, as some tests may want the raw text.
    if (Result<json::Value> v = json::Parse(r->body); v.ok()) a.body = *v;
    return a;
  }

  // A stored user with a real bcrypt hash of `password`.
  metastore::User AddUser(std::string email, std::string role,
                          std::string password = "correct horse battery") {
    Result<std::string> hash = auth::HashPassword(password);
    EXPECT_TRUE(hash.ok());
    metastore::User u{NewUUID(),       std::move(email), hash.ok() ? *hash : "",
                      std::move(role), NowText(),        NowText()};
    OX_EXPECT_OK(users_->Create(ctx_, u));
    return u;
  }

  // A fresh API token of `user`, stored directly (no bcrypt, no sign-in).
  std::string TokenFor(const metastore::User& user, std::string created_at = NowText()) {
    // Only the hash goes into the row; the plain token is returned, ready for As::Bearer. Setting
    // created_at lets a test give tokens distinct ages.
    Result<std::string> token = auth::GenerateToken();
    EXPECT_TRUE(token.ok());
    OX_EXPECT_OK(tokens_->Create(
        ctx_, metastore::APIToken{NewUUID(), user.id, "test", auth::HashToken(*token), created_at,
                                  std::nullopt}));
    return *token;
  }

  // Signs in through the endpoint and returns the session token of the cookie.
  std::string SignIn(std::string_view email, std::string_view password = "correct horse battery") {
    // Built as an object, not pasted text, so quotes or backslashes in a password are escaped.
    json::Object body;
    body["email"] = email;
    body["password"] = password;
    Answer a = Call("POST", "/auth/login", json::Write(body));
    EXPECT_EQ(a.status, 200) << a.raw.body;
    // After a failed sign-in this is "", and a later Call with it sends no cookie and so runs as
    // nobody.
    return a.SessionToken();
  }

  // Changes a copy and puts it back whole, so fields the callback leaves alone keep their values.
  // Two updates at once could lose one, as no lock spans Get and Set.
  void UpdateSettings(const std::function<void(security::Settings&)>& change) {
    security::Settings s = *store_->Get();
    change(s);
    store_->Set(s);
  }

  static constexpr const char* kMasterToken = "master-token-for-tests-0123456789abcdefghij";

  // Pointers, because db_ is ready only once the base SetUp has run. Members are destroyed in
  // reverse order: server first, then handlers and guards, then the repositories they use.
  std::unique_ptr<metastore::UserRepo> users_;
  std::unique_ptr<metastore::SessionRepo> sessions_;
  std::unique_ptr<metastore::ApiTokenRepo> tokens_;
  std::unique_ptr<metastore::TablePermissionRepo> table_perms_;
  std::unique_ptr<metastore::GroupTablePermissionRepo> group_table_perms_;
  std::unique_ptr<metastore::GroupRepo> groups_;
  std::unique_ptr<metastore::MetaRepo> meta_;
  std::unique_ptr<metastore::AuditLogRepo> audit_;
  std::unique_ptr<security::Store> store_;
  std::shared_ptr<headless::State> headless_;
  std::unique_ptr<auth::Middleware> guards_;
  std::unique_ptr<auth::IPRateLimiter> limiter_;
  FakeInstaller installer_;
  // Handed to the handlers during SetUp, so a fixture that wants true must set it earlier, for
  // example in its constructor.
  bool trust_proxy_headers_ = false;
  std::unique_ptr<SessionHandler> session_;
  std::unique_ptr<UserAdminHandler> user_admin_;
  std::unique_ptr<SetupHandler> setup_;
  std::shared_ptr<router::Router> top_;
  std::unique_ptr<http::Server> server_;
  // Must be joined before destruction, since destroying a joinable std::thread ends the process;
  // TearDown does that.
  std::thread serve_thread_;
};

}  // namespace oxvane::handlers
