/*
 * Runs the connection handler's update and status methods against a migrated test database and
 * compares both the HTTP answer and the stored row. A request is built by hand with a body source
 * that can run a hook on its first read, which lets a test change the store in the middle of
 * Update. The fixture owns the repository, proxy and client that the handler refers to, so a
 * handler must not outlive the test that made it.
 */
#include "api/admin/remote_connection_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/route.h"
#include "lib/crypto/secret.h"
#include "lib/http/testing.h"
#include "lib/json/json.h"
#include "remote/remote.h"
#include "testing/meta_db.h"

namespace oxvane::handlers {
namespace {

using RemoteMethod = handlers::Method<RemoteConnectionHandler>;

// A body that runs `before` when the handler starts reading it, which is after
// the handler looked the connection up: a way to change the store in between.
class HookedBody : public http::BodySource {
 public:
  HookedBody(std::string body, std::function<void()> before)
      : body_(std::move(body)), before_(std::move(before)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The hook is cleared before it runs, so later reads of the same body don't run it again.
    if (before_) std::exchange(before_, nullptr)();
    // Returns what is left, at most n bytes, and 0 at the end: 13 bytes read through an 8-byte
    // buffer come as 8, 5 and 0.
    const size_t k = std::min(n, body_.size() - pos_);
    std::copy_n(body_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string body_;
  size_t pos_ = 0;
  std::function<void()> before_;
};

// Gives each test its own repository and proxy over the base class's database. The proxy refers to
// the repository, so SetUp builds it second, and being declared later it is destroyed first.
class RemoteConnectionHandlerTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    repo_ = std::make_unique<metastore::RemoteConnectionRepo>(db_);
    proxy_ = std::make_unique<remote::Proxy>(remote::Proxy::Deps{.connections = *repo_});
  }

  // allow_insecure_http is left empty, which means off; the refusal of plain http to a LAN address
  // depends on that. The other switch, fallback_key, is the one the tests vary.
  std::unique_ptr<RemoteConnectionHandler> Handler(bool fallback_key = false) {
    return std::make_unique<RemoteConnectionHandler>(RemoteConnectionHandler::Deps{
        .connections = *repo_,
        .proxy = *proxy_,
        .client = *client_,
        .enc_key = key_,
        .enc_key_is_fallback = fallback_key,
        .local_version = "1.2.1",
    });
  }

  // Stores a connection whose token was encrypted under `key`.
  void Store(const std::string& id, const std::string& key) {
    metastore::RemoteConnection c;
    c.id = id;
    c.name = "Prod";
    c.url = "https://prod.example";
    c.token_encrypted = *crypto::EncryptSecret(key, "old-token-123");
    // The first 8 characters of the token above, written out so that the expected answers don't
    // depend on the handler's own cutting.
    c.token_prefix = "old-toke";
    // A fixed time in the past, so that a new updated_at shows that a write took place and an
    // unchanged one that none did.
    c.created_at = c.updated_at = "2026-01-01T00:00:00Z";
    OX_ASSERT_OK(repo_->Create(ctx_, c));
  }

  struct Answer {
    int status;
    std::string body;
  };
  Answer Do(RemoteConnectionHandler& h, RemoteMethod fn, std::string method, std::string id,
            std::string body = {}, std::function<void()> before_body = nullptr) {
    http::Request req = http::MakeRequest(method, "/api/v1/remote/connections/" + id);
    // Measured before the body is moved from in the next statement.
    const int64_t length = static_cast<int64_t>(body.size());
    req.SetBody(std::make_unique<HookedBody>(std::move(body), std::move(before_body)), length);
    // No router matches the path here, so the parameter that the handler reads is set by hand.
    req.params["id"] = id;
    http::ResponseRecorder rec;
    RunRoute(h, fn, req, rec);
    return {rec.code(), rec.body()};
  }

  const std::string key_ = std::string(32, 'k');
  std::unique_ptr<metastore::RemoteConnectionRepo> repo_;
  std::unique_ptr<remote::Proxy> proxy_;
  // Must stay declared before client_, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  webhook::TargetRule rule_{[] { return true; }};
  std::shared_ptr<httpclient::Client> client_ = remote::NewRemoteClient(rule_);
};

// Sends one PATCH per case to a freshly stored row. A 200 must show the merged fields both in the
// answer and in the store; a refusal must give the expected error and leave the row untouched.
TEST_F(RemoteConnectionHandlerTest, UpdateChangesOnlyWhatIsGiven) {
  struct Case {
    std::string name;
    bool fallback_key;
    std::string body;
    int status;
    std::string want;  // the answer's name, url and token_prefix, or the error's code and message
  };
  // Kept in full to pin the whole message; several other cases give just its beginning.
  const std::string refused_http =
      "insecure_url plain http:// is only allowed for localhost -- use https:// (or allow it in "
      "Settings → Security)";
  const std::vector<Case> cases = {
      {"rename", false, R"({"name":"  Prod 2 "})", 200, "Prod 2|https://prod.example|old-toke"},
      {"blank token keeps the stored one", false, R"({"token":"   "})", 200,
       "Prod|https://prod.example|old-toke"},
      {"new token", false, R"({"token":" new "})", 200, "Prod|https://prod.example|new"},
      {"new path on the same server keeps the token", false,
       R"({"url":"PROD.example:443/base/?x=1"})", 200,
       "Prod|https://PROD.example:443/base|old-toke"},
      {"new address with its token, normalised", false,
       R"({"url":"other.example/base/?x=1","token":"other-token"})", 200,
       "Prod|https://other.example/base|other-to"},
      // The stored token must not travel to another server.
      {"new host without a token", false, R"({"url":"https://other.example"})", 400,
       "missing_field token is required when the url's scheme, host or port changes"},
      {"new port without a token", false, R"({"url":"https://prod.example:8443"})", 400,
       "missing_field token is required"},
      {"new host with a blank token", false, R"({"url":"other.example","token":"  "})", 400,
       "missing_field token is required"},
      {"null body changes nothing", false, "null", 200, "Prod|https://prod.example|old-toke"},
      {"blank name", false, R"({"name":" "})", 400, "invalid_field name must not be empty"},
      {"name that would split a header", false, R"({"name":"a\r\nSet-Cookie: x=1"})", 400,
       "invalid_field name must not contain control characters"},
      {"bad address", false, R"({"url":"ftp://x.example"})", 400,
       "invalid_url url must use http or https"},
      {"address without a host", false, R"({"url":"http://:8080"})", 400,
       "invalid_url url has no host"},
      {"plain http to the LAN", false, R"({"url":"http://10.0.0.7"})", 400, refused_http},
      {"not json", false, "{", 400, "invalid_body request body is not valid JSON"},
      // With the fallback key no new secret is written; renaming needs none.
      {"fallback key: rename", true, R"({"name":"Renamed"})", 200,
       "Renamed|https://prod.example|old-toke"},
      {"fallback key: new token", true, R"({"token":"new"})", 400, "insecure_encryption_key "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case has its own row, c-0, c-1 and so on, so that one case's change can't show up in
    // the next.
    const std::string id = "c-" + std::to_string(i);
    Store(id, key_);
    auto h = Handler(c.fallback_key);
    Answer a = Do(*h, &RemoteConnectionHandler::Update, "PATCH", id, c.body);
    // A failed ASSERT leaves the whole test, not just this case; SCOPED_TRACE tells which case it
    // was.
    ASSERT_EQ(a.status, c.status) << a.body;
    Result<json::Value> v = json::Parse(a.body);
    ASSERT_TRUE(v.ok()) << a.body;
    const json::Object& o = v->get_object();
    auto text = [](const json::Object& from, std::string_view key) {
      return std::string(from.at(key).get_string());
    };
    if (c.status == 200) {
      EXPECT_EQ(text(o, "name") + "|" + text(o, "url") + "|" + text(o, "token_prefix"), c.want);
      // The merge must carry over the creation time and renew the update time.
      EXPECT_EQ(text(o, "created_at"), "2026-01-01T00:00:00Z");
      EXPECT_NE(text(o, "updated_at"), "2026-01-01T00:00:00Z");
      // The answer is what is stored.
      auto stored = repo_->Get(ctx_, id);
      ASSERT_TRUE(stored.ok() && stored->has_value());
      EXPECT_EQ((*stored)->name + "|" + (*stored)->url + "|" + (*stored)->token_prefix, c.want);
    } else {
      const json::Object& e = o.at("error").get_object();
      // Compared as a prefix of code, space and message, so "insecure_encryption_key " checks the
      // code and leaves the message open.
      EXPECT_THAT(text(e, "code") + " " + text(e, "message"), ::testing::StartsWith(c.want));
      auto stored = repo_->Get(ctx_, id);
      ASSERT_TRUE(stored.ok() && stored->has_value());
      // A successful update sets a new time, so the old one shows that the refused request wrote
      // nothing.
      EXPECT_EQ((*stored)->updated_at, "2026-01-01T00:00:00Z");
    }
  }
}

// Covers both moments at which a row can be missing, and expects the same 404 body for both.
TEST_F(RemoteConnectionHandlerTest, UpdateOfAConnectionDeletedMeanwhileIsNotFound) {
  Store("c-1", key_);
  auto h = Handler();
  const std::string not_found =
      R"({"error":{"code":"not_found","message":"remote connection not found"}})"
      "\n";
  // Gone before the request: the lookup finds nothing.
  EXPECT_EQ(Do(*h, &RemoteConnectionHandler::Update, "PATCH", "nope", R"({"name":"x"})").body,
            not_found);
  // Gone after the lookup, before the write: nothing was stored, so no 200.
  Answer a = Do(*h, &RemoteConnectionHandler::Update, "PATCH", "c-1", R"({"name":"x"})", [&] {
    // Runs while Update reads the body: its first lookup has already succeeded, and the second
    // one, inside the write turn, finds no row.
    auto deleted = repo_->Delete(ctx_, "c-1");
    // An ASSERT in a lambda returns from the lambda alone, so the checks below still run if it
    // fails.
    ASSERT_TRUE(deleted.ok() && *deleted);
  });
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, not_found);
  auto stored = repo_->Get(ctx_, "c-1");
  ASSERT_TRUE(stored.ok());
  // The update must not have brought the deleted row back.
  EXPECT_FALSE(stored->has_value());
}

TEST_F(RemoteConnectionHandlerTest, StatusOfATokenThatCannotBeDecrypted) {
  // The row is encrypted under 32 times 'o', while the handler decrypts with 32 times 'k'.
  Store("c-1", std::string(32, 'o'));
  auto h = Handler();
  Answer a = Do(*h, &RemoteConnectionHandler::CheckStatus, "GET", "c-1");
  EXPECT_EQ(a.status, 200);
  // The fields after the message are the defaults of a result for which no remote check ran, so
  // the test needs no server.
  EXPECT_EQ(
      a.body,
      R"({"ok":false,"error_code":"token_unreadable","message":"the stored token can't be decrypted -- enter it again","admin_enabled":false,"versions_match":false})"
      "\n");
}

}  // namespace
}  // namespace oxvane::handlers
