/*
 * Runs handler tests over real HTTP: SetUp builds the services on the migrated database, wraps
 * their router and serves it from a second thread, and TearDown stops that thread. Call sends one
 * request on a new connection and turns the reply into a ServerAnswer, whose accessors yield empty
 * values instead of failing when a part is absent. Tests prepare state by writing to the stores
 * directly (AddUser, TokenFor, UpdateSettings) and then observe it through the endpoints. Both
 * sides share the same repositories and settings store, so a change made in the test is there for
 * the next request.
 */
#pragma once

// Test support for the authentication and user-administration handlers: the
// whole API over a real metadata file (testing::ApiServices, bound by
// api::NewRouter), behind error scrubbing, served over loopback by lib/http's
// server on a free port.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/route.h"
#include "auth/password.h"
#include "auth/token.h"
#include "headless/state.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/http/server.h"
#include "lib/json/json.h"
#include "security/middleware.h"
#include "testing/api_services.h"
#include "testing/http_client.h"
#include "testing/meta_db.h"
#include "wire/write.h"

namespace oxvane::handlers {

using metastore::Must;

// An installer whose availability and outcomes a test sets, counting calls.
class FakeInstaller : public provisioning::SetupInstaller {
 public:
  bool DemoAvailable() override { return demo_available; }
  Status InstallDemo(const Context&, const metastore::User& admin) override {
    // Counted before the outcome is returned, so a call that is set to fail counts as well.
    ++demo_calls;
    demo_admin_email = admin.email;
    return demo_result;
  }
  Status InstallManual(const Context&) override {
    ++manual_calls;
    // The delay comes after the count, so a test can wait until manual_calls rises and then act
    // while this install is still running.
    if (install_delay.count() > 0) std::this_thread::sleep_for(install_delay);
    return manual_result;
  }
  bool ManualAvailable() override { return manual_available; }
  Status SkipManual(const Context&) override {
    ++skip_calls;
    return Status();
  }

  bool manual_available = true;
  bool demo_available = true;
  Status manual_result;
  Status demo_result;
  std::chrono::milliseconds install_delay{0};
  // The counters are atomic because requests run outside the test's thread. The plain fields have
  // no such protection: set them before the request and read them after its answer.
  std::atomic<int> manual_calls{0};
  std::atomic<int> demo_calls{0};
  std::atomic<int> skip_calls{0};
  std::string demo_admin_email;
};

// One answer, with its body parsed when it is JSON.
struct ServerAnswer {
  // Stays 0 when no answer arrived, which matches no HTTP status.
  int status = 0;
  testing::HttpResponse raw;
  json::Value body;

  // Reads error.code from the body. A body that is not JSON, a missing member or one of another
  // type gives "", so ExpectError reports a mismatch instead of crashing.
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
  // Looks at top-level members only. An absent member, a non-string and an empty string all give
  // "".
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
      // Header names are case-insensitive, and an answer may carry several Set-Cookie headers, so
      // each is collected.
      if (EqualFold(name, "Set-Cookie")) out.push_back(value);
    }
    return out;
  }
  // The value of the session cookie this answer sets, or "".
  std::string SessionToken() const {
    for (const std::string& c : Cookies()) {
      std::string prefix = std::string(kSessionCookie) + "=";
      // The value runs from the prefix to the first semicolon: with a 2-character prefix, "S=abc;
      // Path=/" has it at 5, so 5 - 2 = 3 characters are taken. Without a semicolon the count is
      // larger than what is left, and substr stops at the end.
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
inline void ExpectError(const ServerAnswer& a, int status, std::string_view code,
                        std::string_view message) {
  // The raw body is printed on a wrong status, since it usually tells why.
  EXPECT_EQ(a.status, status) << a.raw.body;
  EXPECT_EQ(a.Code(), code);
  EXPECT_EQ(a.Message(), message);
}

// Credentials of a test request: none, a session cookie or a bearer token.
struct As {
  std::string cookie;
  std::string bearer;

  static As Nobody() { return {}; }
  static As Cookie(std::string token) { return As{std::move(token), ""}; }
  static As Bearer(std::string token) { return As{"", std::move(token)}; }
};

class AuthServerTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this test the set-up
    // would go on with no usable database.
    if (HasFatalFailure()) return;
    testing::ApiOptions opts;
    // Many failure cases run from one address; the limiter has its own test.
    opts.settings.login_rate_limit = 1000;
    // Only the token is set; the headless switch keeps its default of off.
    opts.master_token = kMasterToken;
    opts.installer = &installer_;
    api_ = std::make_unique<testing::ApiServices>(db_, dir_, std::move(opts));
    users_ = &api_->users;
    sessions_ = &api_->sessions;
    tokens_ = &api_->tokens;
    table_perms_ = &api_->table_permissions;
    group_table_perms_ = &api_->group_table_permissions;
    groups_ = &api_->groups;
    meta_ = &api_->meta;
    audit_ = &api_->audit;
    store_ = &api_->settings;
    headless_ = api_->headless.get();
    // The scrubbing wraps the router, so it sees the router's answers, and it reads the same
    // settings store the tests change.
    server_ = std::make_unique<http::Server>(security::ScrubErrors(store_, api_->Router()));
    // Port 0 lets the system choose a free port, which Call then asks the server for. Listening
    // here, before the thread starts, means a failure is reported by the test itself.
    Status st = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(st.ok()) << st.message();
    serve_thread_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    // Shutdown must come before the join, which would otherwise wait for Serve to return. Both
    // checks are needed because SetUp may have stopped before creating the server or the thread.
    if (server_) server_->Shutdown();
    if (serve_thread_.joinable()) serve_thread_.join();
  }

  ServerAnswer Call(std::string_view method, std::string_view path, std::string_view body = {},
                    const As& as = As::Nobody(), std::vector<std::string> headers = {}) {
    ServerAnswer a;
    Result<testing::HttpClient> client = testing::HttpClient::Connect(server_->port());
    EXPECT_TRUE(client.ok()) << client.status().message();
    // The function returns a value, so ASSERT cannot be used; the failure is recorded and an
    // answer with status 0 goes back.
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
    // A body that does not parse leaves `body` at its default, while the text stays available in
    // raw.body.
    if (Result<json::Value> v = json::Parse(r->body); v.ok()) a.body = *v;
    return a;
  }

  // A stored user with a real bcrypt hash of `password`.
  metastore::User AddUser(std::string email, std::string role,
                          std::string password = "correct horse battery") {
    Result<std::string> hash = auth::HashPassword(password);
    EXPECT_TRUE(hash.ok());
    metastore::User u{
        NewUUID(), std::move(email), hash.ok() ? *hash : "", metastore::StoredRole::FromText(role),
        NowText(), NowText()};
    OX_EXPECT_OK(users_->Create(ctx_, u));
    return u;
  }

  // A fresh API token of `user`, stored directly (no bcrypt, no sign-in).
  std::string TokenFor(const metastore::User& user, std::string created_at = NowText()) {
    // Only the hash is stored, so the returned text is the one copy a test can present as a bearer
    // token.
    Result<std::string> token = auth::GenerateToken();
    EXPECT_TRUE(token.ok());
    OX_EXPECT_OK(tokens_->Create(
        ctx_, metastore::APIToken{NewUUID(), user.id, "test", auth::HashToken(*token), created_at,
                                  std::nullopt}));
    return *token;
  }

  // Signs in through the endpoint and returns the session token of the cookie.
  std::string SignIn(std::string_view email, std::string_view password = "correct horse battery") {
    // The default password equals that of AddUser, so a user added without one can sign in by
    // email alone.
    json::Object body;
    body["email"] = email;
    body["password"] = password;
    ServerAnswer a = Call("POST", "/auth/login", json::Write(body));
    EXPECT_EQ(a.status, 200) << a.raw.body;
    return a.SessionToken();
  }

  void UpdateSettings(const std::function<void(security::Settings&)>& change) {
    // Changes a copy and stores it whole, so settings that `change` leaves alone keep their
    // current values.
    security::Settings s = *store_->Get();
    change(s);
    store_->Set(s);
  }

  static constexpr const char* kMasterToken = "master-token-for-tests-0123456789abcdefghij";

  // Declared before api_, which holds a plain pointer to it: members are destroyed in reverse
  // order, so the installer goes last. For the same reason server_ follows api_, whose handlers it
  // calls.
  FakeInstaller installer_;
  std::unique_ptr<testing::ApiServices> api_;
  // The parts of api_ the tests use.
  metastore::UserRepo* users_ = nullptr;
  metastore::SessionRepo* sessions_ = nullptr;
  metastore::ApiTokenRepo* tokens_ = nullptr;
  metastore::TablePermissionRepo* table_perms_ = nullptr;
  metastore::GroupTablePermissionRepo* group_table_perms_ = nullptr;
  metastore::GroupRepo* groups_ = nullptr;
  metastore::MetaRepo* meta_ = nullptr;
  metastore::AuditLogRepo* audit_ = nullptr;
  security::Store* store_ = nullptr;
  headless::State* headless_ = nullptr;
  std::unique_ptr<http::Server> server_;
  std::thread serve_thread_;
};

}  // namespace oxvane::handlers
