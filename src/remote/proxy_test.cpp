#include "remote/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/crypto/secret.h"
#include "headless/state.h"
#include "lib/http/testing.h"
#include "metastore/test_meta_db.h"
#include "remote/remote.h"
#include "testing/receiving_server.h"

namespace oxvane::remote {
namespace {

using ::testing::HasSubstr;

class ProxyTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    repo_.emplace(db_);
    metastore::RemoteConnection c;
    c.id = "conn-1";
    c.name = "Slow";
    c.url = "http://127.0.0.1:" + std::to_string(remote_.port());
    c.token_encrypted = *crypto::EncryptSecret(key_, "tok");
    c.token_prefix = "tok";
    c.created_at = c.updated_at = "2026-01-01T00:00:00Z";
    OX_ASSERT_OK(repo_->Create(ctx_, c));
  }

  // Whether the request reached the remote, and the answer.
  std::pair<bool, http::ResponseRecorder> Serve(const Proxy& proxy, std::string_view target) {
    bool local = false;
    http::Handler h = proxy.Wrap([&](http::Request&, http::ResponseWriter& w) {
      local = true;
      w.WriteHeader(299);
    });
    http::Request req = http::MakeRequest("GET", target, "", {{"Cookie", "oxvane_remote=conn-1"}});
    http::ResponseRecorder rec;
    h(req, rec);
    return {!local, std::move(rec)};
  }

  Proxy::Deps Deps(std::optional<metastore::User> user) {
    httpclient::StreamLimits limits;
    limits.header_timeout = std::chrono::milliseconds(500);
    limits.idle_timeout = std::chrono::milliseconds(500);
    limits.total_timeout = std::chrono::seconds(10);
    return Proxy::Deps{
        .connections = *repo_,
        .headless = nullptr,
        .session_user = [user](const http::Request&) { return user; },
        .enc_key = key_,
        .local_version = "1.2.1",
        .client = client_.get(),
        .limits = limits,
    };
  }

  const std::string key_ = std::string(32, 'k');
  // Built in SetUp, once the database is open.
  std::optional<metastore::RemoteConnectionRepo> repo_;
  webhook::TargetRule rule_{[] { return true; }};
  std::shared_ptr<httpclient::Client> client_ = NewRemoteClient(rule_);
  testing::ReceivingServer remote_;
};

TEST_F(ProxyTest, OnlySessionAdministratorsAreForwarded) {
  remote_.Respond([](const testing::ReceivedRequest&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write("{}");
  });
  metastore::User admin{"u-1", "a@example.com", "", "admin", "", ""};
  metastore::User viewer{"u-2", "v@example.com", "", "viewer", "", ""};
  struct Case {
    std::string name;
    std::optional<metastore::User> user;
    std::string target;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      {"admin", admin, "/api/v1/things", true},
      {"own record", admin, "/api/v1/auth/users/u-1", false},
      {"another record", admin, "/api/v1/auth/users/u-9", true},
      {"viewer", viewer, "/api/v1/things", false},
      {"no session (token callers)", std::nullopt, "/api/v1/things", false},
      {"outside the API", admin, "/healthz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy(Deps(c.user));
    auto [forwarded, rec] = Serve(proxy, c.target);
    EXPECT_EQ(forwarded, c.forwarded);
  }
  // A headless instance serves everything locally.
  headless::State headless(true, "", false);
  Proxy::Deps d = Deps(admin);
  d.headless = &headless;
  EXPECT_FALSE(Serve(Proxy(d), "/api/v1/things").first);
}

TEST_F(ProxyTest, StalledRemotesAreCutOffByTheLimits) {
  Proxy proxy(Deps(metastore::User{"u-1", "a@example.com", "", "admin", "", ""}));
  // No headers at all: a 502 of our own.
  remote_.Respond([](const testing::ReceivedRequest&, http::ResponseWriter& w) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    w.WriteHeader(200);
  });
  auto start = std::chrono::steady_clock::now();
  auto [forwarded, rec] = Serve(proxy, "/api/v1/things");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(rec.code(), 502);
  EXPECT_THAT(rec.body(), HasSubstr(R"("code":"remote_unreachable")"));
  EXPECT_THAT(rec.body(), HasSubstr("Slow is not reachable: "));

  // Headers, then a body that stops: the transfer is broken off, not ended.
  remote_.Respond([](const testing::ReceivedRequest&, http::ResponseWriter& w) {
    w.WriteHeader(200);
    w.Write("partial");
    w.Flush();
    std::this_thread::sleep_for(std::chrono::seconds(3));
  });
  start = std::chrono::steady_clock::now();
  EXPECT_THROW(Serve(proxy, "/api/v1/things"), http::AbortResponse);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace oxvane::remote
