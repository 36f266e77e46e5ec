// The outer chain over a real listener: what a client on the wire sees.
#include <gtest/gtest.h>

#include <thread>

#include "lib/http/server.h"
#include "security/middleware.h"
#include "testing/http_client.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::security {
namespace {

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.max_body_mb = 1;
    store_ = std::make_unique<Store>(s);
    http::Handler inner = [this](http::Request& req, http::ResponseWriter& w) {
      if (req.path == "/api/v1/fail") {
        wire::WriteError(w, 500, "list_failed", "disk on fire");
        return;
      }
      auto body = wire::ReadJSONBody(req, store_->Get()->MaxBodyBytes());
      if (!body.ok() && body.status().Is(wire::kBodyTooLarge)) {
        wire::WriteFailure(w, body.status());
        return;
      }
      wire::WriteJSON(w, 200, json::Object{{"ok", true}});
    };
    http::Handler chain =
        Headers(store_.get(), false, {"sha256-X"},
                CSRF(store_.get(), BodyLimit(store_.get(), ScrubErrors(store_.get(), inner))));
    server_ = std::make_unique<http::Server>(chain);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).ok());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    server_->Shutdown();
    thread_.join();
  }

  testing::HttpResponse Do(std::string_view method, std::string_view target, std::string body,
                           std::vector<std::string> headers = {}) {
    auto c = testing::HttpClient::Connect(server_->port());
    EXPECT_TRUE(c.ok());
    auto r = c->Do(method, target, body, headers);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : testing::HttpResponse{};
  }

  std::unique_ptr<Store> store_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

TEST_F(ChainTest, HeadersStandOnEveryAnswerIncludingRefusals) {
  auto page = Do("GET", "/", "");
  EXPECT_EQ(page.Header("Content-Security-Policy").substr(0, 45),
            "default-src 'self'; script-src 'self' 'sha256");
  auto refused =
      Do("POST", "/api/v1/x", "{}", {"Cookie: oxvane_session=abc", "Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(refused.body,
            "{\"error\":{\"code\":\"csrf_rejected\",\"message\":\"cross-origin request with "
            "session cookie rejected\"}}\n");
}

TEST_F(ChainTest, SettingsChangesApplyToTheNextRequest) {
  EXPECT_EQ(Do("GET", "/", "").Header("X-Frame-Options"), "SAMEORIGIN");
  Settings s = *store_->Get();
  s.frame_options = "deny";
  store_->Set(s);
  EXPECT_EQ(Do("GET", "/", "").Header("X-Frame-Options"), "DENY");
}

TEST_F(ChainTest, BodyLimitWithAndWithoutDeclaredLength) {
  std::string big(1048577, ' ');
  auto declared = Do("POST", "/api/v1/x", big);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(
      declared.body,
      "{\"error\":{\"code\":\"body_too_large\",\"message\":\"request body exceeds 1 MB\"}}\n");

  // Chunked, no declared length: the handler's read fails at the limit.
  auto c = testing::HttpClient::Connect(server_->port());
  ASSERT_TRUE(c.ok());
  std::string raw = "POST /api/v1/x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", big.size());
  raw += size_line + big + "\r\n0\r\n\r\n";
  ASSERT_TRUE(c->SendRaw(raw).ok());
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 413);

  EXPECT_EQ(Do("POST", "/api/v1/x", "{}").status, 200);
}

TEST_F(ChainTest, ServerErrorsReachClientsScrubbed) {
  auto r = Do("GET", "/api/v1/fail", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind(
                "{\"error\":{\"code\":\"list_failed\",\"message\":\"internal error (reference ", 0),
            0u)
      << r.body;
  EXPECT_EQ(r.body.find("disk on fire"), std::string::npos);
}

}  // namespace
}  // namespace oxvane::security
