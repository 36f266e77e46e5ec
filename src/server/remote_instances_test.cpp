// Two whole instances on loopback: the local one keeps connections to the
// remote one, checks them and selects one for the browser.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server.h"
#include "lib/json/json.h"
#include "server/build_router.h"
#include "testing/http_client.h"
#include "testing/meta_db.h"
#include "testing/receiving_server.h"
#include "testing/server_config.h"
#include "version/version.h"

namespace oxvane::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One instance over its own metadata file, with an administrator from the
// environment, served on a free loopback port.
class Instance {
 public:
  // The steps build on each other: database file, configuration, router, listener, serving thread
  // and last the sign-in, which is a real request and needs the ones before it. `fallback_key`
  // marks the encryption key as the fallback one, which FallbackKeyRefusesNewTokens needs.
  explicit Instance(bool fallback_key = false) {
    // Copying a prepared file gives each instance a database of its own, so what one writes cannot
    // show up in the other.
    std::filesystem::copy_file(metastore::MigratedTemplatePath(), dir_.File("meta.db"));
    db_ = *metastore::Open(dir_.File("meta.db"));
    config::ServerConfig cfg = testing::ServerConfigIn(dir_);
    cfg.enc_key_is_fallback = fallback_key;
    cfg.admin_email = "admin@example.com";
    cfg.admin_password = "a-long-password";
    cfg.install_manual = false;
    ::testing::internal::CaptureStderr();
    built_ = metastore::Must(BuildServer(db_, cfg));
    (void)::testing::internal::GetCapturedStderr();
    server_ = std::make_unique<http::Server>(built_.handler);
    // Port 0 lets the system choose a free port. Listening before the thread starts means port()
    // is known and connections can queue by the time Login runs.
    Status st = server_->Listen("127.0.0.1", 0);
    // GoogleTest's ASSERT macros return and so cannot be used in a constructor; the exception ends
    // the test instead.
    if (!st.ok()) throw std::runtime_error(st.message());
    thread_ = std::thread([this] { (void)server_->Serve(); });
    session_ = Login();
  }
  // Shutdown makes Serve return, without which join would go on waiting. The cleanup comes after
  // the join, when the serving thread no longer uses what it takes down.
  ~Instance() {
    server_->Shutdown();
    thread_.join();
    built_.cleanup();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  struct Reply {
    testing::HttpResponse raw;
    json::Value body;
    int status() const { return raw.status; }
    // A missing key, a value of another type or a body that is no object gives an empty string, so
    // a test fails on its comparison and not inside the JSON library.
    std::string Text(std::string_view key) const {
      const json::Value* v = body.is_object() ? body.get_object().if_contains(key) : nullptr;
      return v && v->is_string() ? std::string(v->get_string()) : "";
    }
    std::string Code() const {
      const json::Value* e = body.is_object() ? body.get_object().if_contains("error") : nullptr;
      if (e == nullptr || !e->is_object()) return "";
      const json::Value* c = e->get_object().if_contains("code");
      return c && c->is_string() ? std::string(c->get_string()) : "";
    }
  };

  // A request as the signed-in administrator's browser sends it.
  Reply Do(std::string_view method, std::string_view target, std::string_view body = {},
           std::vector<std::string> headers = {}) const {
    if (!session_.empty()) {
      std::string cookie = "Cookie: oxvane_session=" + session_;
      // Both cookies go into one Cookie header. With a selection the server may relay the request
      // to that connection's remote, so the same call can reach the other instance.
      if (!selection_.empty()) cookie += "; oxvane_remote=" + selection_;
      headers.push_back(cookie);
    }
    return Raw(method, target, body, headers);
  }
  // Adds no cookies of its own: Login needs that before there is a session, and so does the
  // request that signs in by bearer token alone. Each call opens a new connection.
  Reply Raw(std::string_view method, std::string_view target, std::string_view body,
            std::vector<std::string> headers) const {
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    auto client = testing::HttpClient::Connect(server_->port());
    EXPECT_TRUE(client.ok());
    // Longer than the 17 seconds that UnreachableAndStalledRemotes allows; otherwise this client
    // could give up before that test's own limit.
    client->set_timeout(std::chrono::seconds(20));
    auto r = client->Do(method, target, body, headers);
    EXPECT_TRUE(r.ok()) << r.status().message();
    Reply out;
    out.raw = *r;
    // A body that is not JSON leaves `body` at its default, for which Text and Code give an empty
    // string, while the bytes stay in `raw`.
    if (auto v = json::Parse(out.raw.body); v.ok()) out.body = *v;
    return out;
  }

  // A new API token of the administrator.
  std::string NewToken() const {
    Reply r = Do("POST", "/api/v1/auth/tokens", R"({"name":"remote"})");
    EXPECT_EQ(r.status(), 201) << r.raw.body;
    return r.Text("token");
  }

  // Changes what Do sends from now on and tells the server nothing; an empty id leaves the cookie
  // out.
  void set_selection(std::string id) { selection_ = std::move(id); }
  int port() const { return server_->port(); }
  const std::string& session() const { return session_; }

 private:
  std::string Login() const {
    Reply r = Raw("POST", "/api/v1/auth/login",
                  R"({"email":"admin@example.com","password":"a-long-password"})", {});
    EXPECT_EQ(r.status(), 200) << r.raw.body;
    std::string c = r.raw.Header("Set-Cookie");
    std::string prefix = "oxvane_session=";
    EXPECT_THAT(c, StartsWith(prefix));
    // The value lies between the prefix and the first semicolon: for "oxvane_session=abc; Path=/"
    // that is 3 characters from position 15, "abc".
    return c.substr(prefix.size(), c.find(';') - prefix.size());
  }

  // Members are destroyed in reverse order, so the directory outlives the database and the server
  // that work with files in it.
  oxvane::testing::TempDir dir_;
  std::shared_ptr<sql::Db> db_;
  BuiltRouter built_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::string session_;
  std::string selection_;
};

std::string ConnectionBody(std::string_view name, std::string_view url, std::string_view token) {
  json::Object o;
  o["name"] = name;
  o["url"] = url;
  o["token"] = token;
  return json::Write(o);
}

// Follows one connection through its life on the local instance, from creation to deletion. The
// steps share `id` and the selection, so their order matters.
TEST(RemoteInstancesTest, ConnectCheckSelectAndManage) {
  Instance remote;
  Instance local;
  const std::string token = remote.NewToken();
  // The answer shows the first 8 characters. A token no longer than that would be its own prefix,
  // and the check that the answer lacks the token could not hold.
  ASSERT_GT(token.size(), 8u);

  // Connect: the token is stored encrypted, only its prefix is answered.
  Instance::Reply created = local.Do("POST", "/api/v1/remote/connections",
                                     ConnectionBody(" Remote ", remote.Base() + "/", token));
  ASSERT_EQ(created.status(), 201) << created.raw.body;
  const std::string id = created.Text("id");
  // The spaces around " Remote " and the slash after the address are gone from the answered
  // values.
  EXPECT_EQ(created.Text("name"), "Remote");
  EXPECT_EQ(created.Text("url"), remote.Base());
  EXPECT_EQ(created.Text("token_prefix"), token.substr(0, 8));
  EXPECT_THAT(created.raw.body, Not(HasSubstr(token)));
  EXPECT_THAT(created.raw.body, StartsWith(R"({"id":")" + id + R"(","name":"Remote","url":")" +
                                           remote.Base() + R"(","token_prefix":")"));

  // Check: the remote instance answers its system route to the token.
  Instance::Reply status = local.Do("GET", "/api/v1/remote/connections/" + id + "/status");
  EXPECT_EQ(status.status(), 200);
  // Both instances run in this process with the same version constant, so the versions must match.
  // The newline belongs to the body.
  EXPECT_EQ(status.raw.body, std::string(R"({"ok":true,"version":")") +
                                 std::string(version::kVersion) +
                                 R"(","admin_enabled":true,"versions_match":true})"
                                 "\n");

  // A wrong token is reported inside a 200 answer.
  Instance::Reply bad = local.Do("POST", "/api/v1/remote/connections",
                                 ConnectionBody("Bad", remote.Base(), "not-a-token"));
  // Saving does not test the token: the connection is created, and the refusal appears in the
  // status check.
  ASSERT_EQ(bad.status(), 201);
  Instance::Reply bad_status =
      local.Do("GET", "/api/v1/remote/connections/" + bad.Text("id") + "/status");
  EXPECT_EQ(bad_status.status(), 200);
  EXPECT_THAT(bad_status.raw.body, HasSubstr(R"("ok":false,"error_code":"invalid_token")"));

  // List: by name, without regard to case.
  Instance::Reply list = local.Do("GET", "/api/v1/remote/connections");
  EXPECT_EQ(list.status(), 200);
  // "Bad" was created after "Remote" yet comes first, which rules out order of creation.
  EXPECT_THAT(list.raw.body, StartsWith(R"({"connections":[{"id":")" + bad.Text("id")));

  // Select: the cookie, then the active connection.
  Instance::Reply sel = local.Do("POST", "/api/v1/remote/select", R"({"id":")" + id + R"("})");
  EXPECT_EQ(sel.status(), 204);
  EXPECT_EQ(sel.raw.Header("Set-Cookie"),
            "oxvane_remote=" + id + "; Path=/; HttpOnly; SameSite=Lax");
  local.set_selection(id);
  Instance::Reply active = local.Do("GET", "/api/v1/remote/active");
  EXPECT_THAT(active.raw.body, StartsWith(R"({"connection":{"id":")" + id));
  // The same cookie with a bearer token only is no session administrator.
  Instance::Reply by_token =
      local.Raw("GET", "/api/v1/remote/active", {},
                {"Authorization: Bearer " + local.NewToken(), "Cookie: oxvane_remote=" + id});
  EXPECT_EQ(by_token.raw.body, R"({"connection":null})"
                               "\n");

  // Select of an unknown ID answers 404 and sets no cookie; an empty one clears.
  Instance::Reply unknown = local.Do("POST", "/api/v1/remote/select", R"({"id":"nope"})");
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(unknown.Code(), "not_found");
  EXPECT_FALSE(unknown.raw.HasHeader("Set-Cookie"));
  Instance::Reply cleared = local.Do("POST", "/api/v1/remote/select", R"({"id":""})");
  EXPECT_EQ(cleared.status(), 204);
  // This checks the answer's cookie; selection_ still holds the old id, so the requests below go
  // on sending it.
  EXPECT_THAT(cleared.raw.Header("Set-Cookie"), StartsWith("oxvane_remote=; Path=/; Expires="));
  EXPECT_THAT(cleared.raw.Header("Set-Cookie"), HasSubstr("Max-Age=0"));

  // Update: a blank token keeps the stored one, a blank name is refused.
  Instance::Reply renamed =
      local.Do("PATCH", "/api/v1/remote/connections/" + id, R"({"name":"Remote 2","token":"  "})");
  EXPECT_EQ(renamed.status(), 200) << renamed.raw.body;
  EXPECT_EQ(renamed.Text("name"), "Remote 2");
  EXPECT_EQ(renamed.Text("token_prefix"), token.substr(0, 8));
  // A working status check shows that the whole stored token survived the update, which the prefix
  // alone could not.
  EXPECT_THAT(local.Do("GET", "/api/v1/remote/connections/" + id + "/status").raw.body,
              HasSubstr(R"("ok":true)"));
  EXPECT_EQ(local.Do("PATCH", "/api/v1/remote/connections/" + id, R"({"name":" "})").Code(),
            "invalid_field");

  // Delete, then the connection is gone everywhere; the stale cookie selects nothing.
  EXPECT_EQ(local.Do("DELETE", "/api/v1/remote/connections/" + id).status(), 204);
  EXPECT_EQ(local.Do("DELETE", "/api/v1/remote/connections/" + id).status(), 404);
  EXPECT_EQ(local.Do("PATCH", "/api/v1/remote/connections/" + id, R"({"name":"x"})").status(), 404);
  EXPECT_EQ(local.Do("GET", "/api/v1/remote/connections/" + id + "/status").status(), 404);
  EXPECT_EQ(local.Do("GET", "/api/v1/remote/active").raw.body, R"({"connection":null})"
                                                               "\n");
}

TEST(RemoteInstancesTest, RefusedSaves) {
  Instance local;
  struct Case {
    std::string name;
    std::string body;
    std::string code;
    std::string message;
  };
  // An absent url and an empty one take different paths: without the key the answer is
  // invalid_field, with "" it is invalid_url. The line break in the "header injection" name is a
  // JSON escape, so it reaches the check as real control characters. The localhost exception goes
  // by case, so LOCALHOST in capitals counts as another host.
  const std::vector<Case> cases = {
      {"not json", "{", "invalid_body", "request body is not valid JSON"},
      {"no token", R"({"name":"a","url":"https://x.example"})", "invalid_field",
       "name, url and token are required"},
      {"blank name", R"({"name":"  ","url":"x.example","token":"t"})", "invalid_field",
       "name, url and token are required"},
      {"no url", R"({"name":"a","token":"t"})", "invalid_field",
       "name, url and token are required"},
      {"empty url", R"({"name":"a","url":"","token":"t"})", "invalid_url", "url is required"},
      {"header injection", R"({"name":"a\r\nSet-Cookie: x=1","url":"x.example","token":"t"})",
       "invalid_field", "name must not contain control characters"},
      {"ftp", R"({"name":"a","url":"ftp://x.example","token":"t"})", "invalid_url",
       "url must use http or https"},
      {"credentials", R"({"name":"a","url":"https://u:p@x.example","token":"t"})", "invalid_url",
       "url must not contain credentials -- put the API token into the token field"},
      {"plain http to the LAN", R"({"name":"a","url":"http://192.168.1.9","token":"t"})",
       "insecure_url",
       "plain http:// is only allowed for localhost -- use https:// (or allow it in Settings → "
       "Security)"},
      {"plain http to LOCALHOST", R"({"name":"a","url":"http://LOCALHOST","token":"t"})",
       "insecure_url",
       "plain http:// is only allowed for localhost -- use https:// (or allow it in Settings → "
       "Security)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance::Reply r = local.Do("POST", "/api/v1/remote/connections", c.body);
    EXPECT_EQ(r.status(), 400) << r.raw.body;
    EXPECT_EQ(r.Code(), c.code);
    // Written as a JSON string, the expected message has its quotes, so it must match as a whole
    // and not as part of a longer text.
    EXPECT_THAT(r.raw.body, HasSubstr(json::Write(json::Value(c.message))));
  }
  EXPECT_EQ(local.Do("GET", "/api/v1/remote/connections").raw.body, R"({"connections":[]})"
                                                                    "\n");

  // A non-ASCII name is kept as written.
  Instance::Reply ok = local.Do("POST", "/api/v1/remote/connections",
                                ConnectionBody("Büro", "https://remote.example", "abcde"));
  EXPECT_EQ(ok.status(), 201);
  EXPECT_EQ(ok.Text("name"), "Büro");
  // Five characters are fewer than the prefix length of 8, so the whole token is the prefix.
  EXPECT_EQ(ok.Text("token_prefix"), "abcde");
}

TEST(RemoteInstancesTest, FallbackKeyRefusesNewTokens) {
  Instance local(/*fallback_key=*/true);
  Instance::Reply r = local.Do("POST", "/api/v1/remote/connections",
                               ConnectionBody("a", "https://remote.example", "tok"));
  // The same kind of body is accepted at the end of RefusedSaves, so the refusal comes from the
  // key being marked as fallback.
  EXPECT_EQ(r.status(), 400);
  EXPECT_EQ(r.Code(), "insecure_encryption_key");
}

TEST(RemoteInstancesTest, UnreachableAndStalledRemotes) {
  Instance local;
  // A remote that accepts the connection and never answers.
  testing::ReceivingServer stall;
  // The delay has to exceed the status check's own time limit; a shorter one could let the stub
  // answer and hide a missing limit.
  stall.Respond([](const testing::ReceivedRequest&, http::ResponseWriter& w) {
    std::this_thread::sleep_for(std::chrono::seconds(17));
    w.WriteHeader(200);
  });
  std::string gone;
  {
    testing::ReceivingServer s;
    // The server is destroyed at the end of this block, which leaves an address that was valid a
    // moment ago and has no listener.
    gone = "http://127.0.0.1:" + std::to_string(s.port());
  }
  const std::string stall_url = "http://127.0.0.1:" + std::to_string(stall.port());
  for (const std::string& url : {gone, stall_url}) {
    SCOPED_TRACE(url);
    Instance::Reply c =
        local.Do("POST", "/api/v1/remote/connections", ConnectionBody("r", url, "tok"));
    ASSERT_EQ(c.status(), 201);
    const auto start = std::chrono::steady_clock::now();
    Instance::Reply s = local.Do("GET", "/api/v1/remote/connections/" + c.Text("id") + "/status");
    EXPECT_EQ(s.status(), 200);
    EXPECT_THAT(s.raw.body, HasSubstr(R"("ok":false,"error_code":"unreachable")"));
    // The bound equals the stub's delay, so passing it shows that the check gave up by itself and
    // did not wait for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(17));
  }
}

// Follows requests while a connection is selected. X-Oxvane-Remote is the evidence throughout: it
// names the connection once the remote has answered and is missing when the local instance handled
// the request itself.
TEST(RemoteInstancesTest, SelectedConnectionAnswersTheAPI) {
  Instance remote;
  Instance local;
  Instance::Reply c = local.Do("POST", "/api/v1/remote/connections",
                               ConnectionBody("Büro\u00a0A", remote.Base(), remote.NewToken()));
  ASSERT_EQ(c.status(), 201) << c.raw.body;
  local.set_selection(c.Text("id"));

  // Written through the proxy: the user lands on the remote instance only.
  Instance::Reply created =
      local.Do("POST", "/api/v1/auth/users",
               R"({"email":"via@example.com","password":"another-password","role":"viewer"})");
  EXPECT_EQ(created.status(), 201) << created.raw.body;
  // The name is sent as percent-encoded UTF-8 bytes: ü becomes C3 BC and the no-break space C2 A0,
  // while the ASCII letters stay.
  EXPECT_EQ(created.raw.Header("X-Oxvane-Remote"), "B%C3%BCro%C2%A0A");
  EXPECT_EQ(created.raw.Header("Cache-Control"), "no-store");
  EXPECT_FALSE(created.raw.HasHeader("Set-Cookie"));
  Instance::Reply listed = local.Do("GET", "/api/v1/auth/users?token=secret&b=2&a=1");
  EXPECT_EQ(listed.status(), 200);
  EXPECT_THAT(listed.raw.body, HasSubstr("via@example.com"));
  local.set_selection("");
  EXPECT_THAT(local.Do("GET", "/api/v1/auth/users").raw.body, Not(HasSubstr("via@example.com")));
  EXPECT_THAT(remote.Do("GET", "/api/v1/auth/users").raw.body, HasSubstr("via@example.com"));
  local.set_selection(c.Text("id"));

  // The local-only routes stay local: no remote header on them.
  for (const char* path : {"/api/v1/auth/me", "/api/v1/version", "/api/v1/remote/connections"}) {
    Instance::Reply r = local.Do("GET", path);
    EXPECT_EQ(r.status(), 200) << path;
    EXPECT_FALSE(r.raw.HasHeader("X-Oxvane-Remote")) << path;
  }
  // The outer chain still stands before the proxy: a cross-site write with the
  // session cookie and a body over the limit are refused here, never relayed.
  Instance::Reply cross_site =
      local.Do("POST", "/api/v1/auth/users", R"({"email":"x@example.com"})",
               {"Origin: https://evil.example"});
  EXPECT_EQ(cross_site.status(), 403);
  EXPECT_EQ(cross_site.Code(), "csrf_rejected");
  EXPECT_FALSE(cross_site.raw.HasHeader("X-Oxvane-Remote"));
  auto raw = testing::HttpClient::Connect(local.port());
  ASSERT_TRUE(raw.ok());
  // Sent by hand because the declared length has to differ from what follows: the header announces
  // 999999999 bytes and none are sent, so a 413 must come from the header alone.
  OX_ASSERT_OK(
      raw->SendRaw("POST /api/v1/auth/users HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Cookie: oxvane_session=" +
                   local.session() + "; oxvane_remote=" + c.Text("id") +
                   "\r\nContent-Type: application/json\r\n"
                   "Content-Length: 999999999\r\n\r\n"));
  auto too_large = raw->ReadResponse();
  ASSERT_TRUE(too_large.ok()) << too_large.status().message();
  EXPECT_EQ(too_large->status, 413);
  EXPECT_FALSE(too_large->HasHeader("X-Oxvane-Remote"));

  // A remote JSON 404 reaches the client as it is.
  Instance::Reply missing = local.Do("DELETE", "/api/v1/auth/users/no-such-user");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.Code(), "not_found");
  EXPECT_EQ(missing.raw.Header("X-Oxvane-Remote"), "B%C3%BCro%C2%A0A");

  // A token the remote no longer accepts.
  Instance::Reply bad = local.Do("POST", "/api/v1/remote/connections",
                                 ConnectionBody("Old", remote.Base(), "revoked-token"));
  local.set_selection(bad.Text("id"));
  Instance::Reply refused = local.Do("GET", "/api/v1/auth/users");
  // The refused token is reported as 502 with a code of its own, so it cannot be taken for a
  // failed sign-in at the local instance.
  EXPECT_EQ(refused.status(), 502);
  EXPECT_EQ(
      refused.raw.body,
      R"({"error":{"code":"remote_auth_failed","message":"Old no longer accepts the stored API token -- edit the connection in Settings → Remote instances"}})");
  EXPECT_EQ(refused.raw.Header("X-Oxvane-Remote"), "Old");
}

// Makes a data source, a table and rows through the proxy, then compares with what the remote says
// when asked directly. The ids come from the remote's answers, so paths built from them work for
// both kinds of request.
TEST(RemoteInstancesTest, RecordsListedAndWrittenThroughTheProxy) {
  Instance remote;
  Instance local;
  Instance::Reply c = local.Do("POST", "/api/v1/remote/connections",
                               ConnectionBody("Remote", remote.Base(), remote.NewToken()));
  ASSERT_EQ(c.status(), 201) << c.raw.body;
  local.set_selection(c.Text("id"));

  // A data source and a table, made on the remote instance through this one.
  Instance::Reply ds =
      local.Do("POST", "/api/v1/datasources/sqlite", R"({"name":"Notes","filename":"notes"})");
  ASSERT_EQ(ds.status(), 201) << ds.raw.body;
  EXPECT_EQ(ds.raw.Header("X-Oxvane-Remote"), "Remote");
  const std::string ds_path = "/api/v1/datasources/" + ds.Text("id");
  Instance::Reply ddl =
      local.Do("POST", ds_path + "/sql",
               R"x({"sql":"CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL)"})x");
  ASSERT_EQ(ddl.status(), 200) << ddl.raw.body;
  Instance::Reply tables = local.Do("GET", ds_path + "/tables");
  ASSERT_EQ(tables.status(), 200) << tables.raw.body;
  const json::Array& list = tables.body.get_object().at("tables").get_array();
  ASSERT_EQ(list.size(), 1u) << tables.raw.body;
  const std::string records =
      "/api/v1/tables/" + std::string(list[0].get_object().at("id").get_string()) + "/records";

  // Written and listed through the proxy.
  Instance::Reply created = local.Do("POST", records, R"({"title":"via proxy"})");
  ASSERT_EQ(created.status(), 201) << created.raw.body;
  // The first row of an empty SQLite table with an INTEGER PRIMARY KEY gets id 1.
  Instance::Reply edited = local.Do("PATCH", records + "/1", R"({"title":"edited remotely"})");
  EXPECT_EQ(edited.status(), 200) << edited.raw.body;
  Instance::Reply listed = local.Do("GET", records + "?sort=id");
  EXPECT_EQ(listed.status(), 200) << listed.raw.body;
  EXPECT_THAT(listed.raw.body, HasSubstr(R"({"id":1,"title":"edited remotely"})"));
  EXPECT_EQ(listed.raw.Header("X-Oxvane-Remote"), "Remote");
  // A refused write keeps the remote's own answer.
  Instance::Reply refused = local.Do("POST", records, R"({"nope":1})");
  EXPECT_EQ(refused.status(), 400) << refused.raw.body;
  EXPECT_EQ(refused.Code(), "invalid_field");

  // The rows live on the remote instance only.
  EXPECT_EQ(remote.Do("GET", records + "?sort=id").raw.body, listed.raw.body);
  local.set_selection("");
  EXPECT_THAT(local.Do("GET", "/api/v1/datasources").raw.body, Not(HasSubstr("Notes")));
  local.set_selection(c.Text("id"));

  // An answer far larger than any buffer arrives whole, as the remote sent it.
  Instance::Reply filled = local.Do(
      "POST", ds_path + "/sql",
      R"({"sql":"WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) INSERT INTO notes (id, title) SELECT i, hex(zeroblob(200)) || i FROM n"})");
  ASSERT_EQ(filled.status(), 200) << filled.raw.body;
  Instance::Reply exported = local.Do("GET", records + "/export");
  EXPECT_EQ(exported.status(), 200);
  // The statement adds rows 2 to 5000, as id 1 is taken. Each title has 400 zeros plus its number:
  // 4999 times 400 is 1,999,600, and the numbers add 18,892 digits, so the titles alone pass
  // 2,000,000.
  EXPECT_GT(exported.raw.body.size(), size_t{2'000'000});
  EXPECT_EQ(exported.raw.body, remote.Do("GET", records + "/export").raw.body);
}

// Puts a recording stub in the remote's place to see both directions: what leaves the local
// instance, and how it changes answers on the way back.
TEST(RemoteInstancesTest, RelayedRequestAndTranslatedAnswers) {
  Instance local;
  testing::ReceivingServer stub;
  Instance::Reply c = local.Do("POST", "/api/v1/remote/connections",
                               ConnectionBody("Stub", stub.URL("/base/"), "tok-1"));
  ASSERT_EQ(c.status(), 201) << c.raw.body;
  local.set_selection(c.Text("id"));

  stub.Respond([](const testing::ReceivedRequest& r, http::ResponseWriter& w) {
    // Both headers must be stopped by the proxy: they would otherwise act on the browser as if the
    // local instance had sent them.
    w.Header().Set("Set-Cookie", "remote=1");
    w.Header().Set("Content-Security-Policy", "default-src *");
    if (r.target.find("/missing") != std::string::npos) {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(404);
      w.Write("404 page not found");
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(R"({"echo":)" + std::to_string(r.body.size()) + "}");
  });
  const std::string body(200 * 1000, 'x');
  Instance::Reply r = local.Do("PUT", "/api/v1/things/1?token=abc&z=1&a=2", "\"" + body + "\"",
                               {"X-Forwarded-For: 10.0.0.1", "X-Custom: kept"});
  EXPECT_EQ(r.status(), 200) << r.raw.body;
  // The stub echoes the length it received: 200,000 characters plus the two quotes make 200,002,
  // so nothing was lost on the way.
  EXPECT_EQ(r.raw.body, R"({"echo":)" + std::to_string(body.size() + 2) + "}");
  EXPECT_FALSE(r.raw.HasHeader("Set-Cookie"));
  EXPECT_NE(r.raw.Header("Content-Security-Policy"), "default-src *");
  std::vector<testing::ReceivedRequest> seen = stub.Requests();
  // One request in total also shows that saving the connection did not contact the remote.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  // The base path's slash and the API path join without a double slash. The token parameter is
  // dropped and the rest of the query is put in key order: z=1&a=2 becomes a=2&z=1.
  EXPECT_EQ(seen[0].target, "/base/api/v1/things/1?a=2&z=1");
  // The stored token takes the place of the browser's session, and the local cookies stay behind.
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].headers.Get("X-Custom"), "kept");
  EXPECT_FALSE(seen[0].headers.Has("Cookie"));
  EXPECT_FALSE(seen[0].headers.Has("X-Forwarded-For"));

  local.Do("GET", "/api/v1/things?b=1&a=2");
  // Without a token parameter the query goes out as it came, b before a.
  EXPECT_EQ(stub.Requests().back().target, "/base/api/v1/things?b=1&a=2");

  Instance::Reply unknown = local.Do("GET", "/api/v1/missing");
  EXPECT_EQ(unknown.status(), 404);
  // The text is compared whole, and the version in it is written out, so it has to follow the
  // version the local instance reports.
  EXPECT_EQ(
      unknown.raw.body,
      std::string(
          R"x({"error":{"code":"remote_route_unknown","message":"Stub does not know this function yet -- update it to the same version as this app (1.2.1)"}})x"));
  EXPECT_EQ(unknown.raw.Header("Content-Type"), "application/json");

  // Outside the API nothing is relayed.
  EXPECT_FALSE(local.Do("GET", "/healthz").raw.HasHeader("X-Oxvane-Remote"));

  // A remote that is gone.
  std::string gone;
  {
    testing::ReceivingServer s;
    gone = s.URL("");
  }
  Instance::Reply g =
      local.Do("POST", "/api/v1/remote/connections", ConnectionBody("Gone", gone, "t"));
  local.set_selection(g.Text("id"));
  Instance::Reply unreachable = local.Do("GET", "/api/v1/things");
  EXPECT_EQ(unreachable.status(), 502);
  EXPECT_EQ(unreachable.Code(), "remote_unreachable");
  EXPECT_THAT(unreachable.raw.body, HasSubstr("Gone is not reachable: "));
  EXPECT_FALSE(unreachable.raw.HasHeader("X-Oxvane-Remote"));
}

}  // namespace
}  // namespace oxvane::server
