#include "security/middleware.h"

#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "lib/http/testing.h"

namespace oxvane::security {
namespace {

const std::vector<std::string> kHashes = {"sha256-AAA=", "sha256-BBB="};

http::Handler Ok() {
  return [](http::Request&, http::ResponseWriter& w) {
    w.WriteHeader(200);
    w.Write("ok");
  };
}

http::ResponseRecorder Serve(const http::Handler& h, http::Request req) {
  http::ResponseRecorder rec;
  h(req, rec);
  return rec;
}

TEST(HeadersTest, SetsHeadersByPathAndSettings) {
  Store store(Settings{});
  auto h = Headers(&store, false, kHashes, Ok());

  auto page = Serve(h, http::MakeRequest("GET", "/tables"));
  EXPECT_EQ(page.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.headers().Get("Referrer-Policy"), "same-origin");
  EXPECT_EQ(page.headers().Get("Permissions-Policy"),
            "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
  EXPECT_EQ(page.headers().Get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(page.headers().Get("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(page.headers().Get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data: blob: https:; media-src 'self' data: blob:; "
            "connect-src 'self'; frame-src 'self' blob:; font-src 'self' data:; worker-src "
            "'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; "
            "frame-ancestors 'self'");
  EXPECT_FALSE(page.headers().Has("Strict-Transport-Security"));

  auto api = Serve(h, http::MakeRequest("GET", "/api/v1/tables/x"));
  EXPECT_EQ(api.headers().Get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_FALSE(api.headers().Has("Content-Security-Policy"));
  EXPECT_FALSE(api.headers().Has("Cross-Origin-Opener-Policy"));

  auto scripts = Serve(h, http::MakeRequest("GET", "/api/v1/scripts/hello"));
  EXPECT_FALSE(scripts.headers().Has("X-Frame-Options"));
  EXPECT_FALSE(scripts.headers().Has("Content-Security-Policy"));
}

TEST(HeadersTest, PolicyFollowsASettingsChange) {
  Store store(Settings{});
  auto h = Headers(&store, false, kHashes, Ok());
  std::string first =
      Serve(h, http::MakeRequest("GET", "/")).headers().Get("Content-Security-Policy");
  EXPECT_TRUE(first.ends_with("frame-ancestors 'self'")) << first;
  Settings changed;
  changed.frame_options = "deny";
  changed.csp_extra_sources = {"https://cdn.example.org"};
  store.Set(changed);
  std::string second =
      Serve(h, http::MakeRequest("GET", "/")).headers().Get("Content-Security-Policy");
  EXPECT_EQ(second, BuildCSP(kHashes, changed));
  EXPECT_TRUE(second.ends_with("frame-ancestors 'none'")) << second;
  changed.csp_enabled = false;
  store.Set(changed);
  EXPECT_FALSE(Serve(h, http::MakeRequest("GET", "/")).headers().Has("Content-Security-Policy"));
}

TEST(HeadersTest, HstsOnlyForTrustedHttpsProxies) {
  Store store(Settings{});
  struct Case {
    bool trust;
    std::string proto;
    bool want;
  } cases[] = {
      {true, "HTTPS, http", true},
      {true, "http, https", false},
      {false, "https", false},
      {true, "", false},
  };
  for (const auto& c : cases) {
    auto req = http::MakeRequest("GET", "/");
    if (!c.proto.empty()) req.headers.Set("X-Forwarded-Proto", c.proto);
    auto rec = Serve(Headers(&store, c.trust, {}, Ok()), std::move(req));
    EXPECT_EQ(rec.headers().Has("Strict-Transport-Security"), c.want) << c.proto;
    if (c.want) {
      EXPECT_EQ(rec.headers().Get("Strict-Transport-Security"), "max-age=15552000");
    }
  }
}

TEST(BuildCSPTest, FollowsSettings) {
  Settings s;
  s.frame_options = "off";
  s.csp_allow_external_images = false;
  std::string csp = BuildCSP({}, s);
  EXPECT_NE(csp.find("img-src 'self' data: blob:; "), std::string::npos) << csp;
  EXPECT_TRUE(csp.ends_with("frame-ancestors *"));
  s.frame_options = "deny";
  s.csp_extra_sources = {"https://cdn.example.org", "data:"};
  csp = BuildCSP({}, s);
  EXPECT_NE(csp.find("connect-src 'self' https://cdn.example.org data:;"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self'; "), std::string::npos);
  EXPECT_TRUE(csp.ends_with("frame-ancestors 'none'"));
}

TEST(CSRFTest, Matrix) {
  Store store(Settings{});
  struct Case {
    std::string method, path;
    bool cookie;
    std::string auth, site, origin;
    int want;
  } cases[] = {
      {"POST", "/api/v1/auth/tokens", true, "", "cross-site", "", 403},
      {"POST", "/api/v1/auth/tokens", true, "Bearer x", "cross-site", "", 200},
      // Only a bearer token that authentication uses replaces the cookie.
      {"POST", "/api/v1/auth/tokens", true, "Basic dTpw", "cross-site", "", 403},
      {"POST", "/api/v1/auth/tokens", true, "Bearer ", "cross-site", "", 403},
      {"POST", "/api/v1/auth/tokens", true, "Bearer   ", "cross-site", "", 403},
      {"POST", "/api/v1/auth/tokens", true, "bearer x", "cross-site", "", 403},
      {"POST", "/api/v1/auth/tokens", false, "", "cross-site", "", 200},
      {"POST", "/api/v1/auth/tokens", true, "", "same-site", "", 403},
      {"POST", "/api/v1/auth/tokens", true, "", "same-origin", "", 200},
      {"POST", "/api/v1/auth/tokens", true, "", "none", "", 200},
      {"POST", "/api/v1/auth/tokens", true, "", "", "null", 403},
      {"POST", "/api/v1/auth/tokens", true, "", "", "", 200},
      {"POST", "/api/v1/auth/tokens", true, "", "", "http://EXAMPLE.test:8080", 200},
      {"POST", "/api/v1/auth/tokens", true, "", "", "http://evil.test", 403},
      {"POST", "/api/v1/auth/tokens", true, "", "", "::not a url", 403},
      {"GET", "/api/v1/auth/tokens", true, "", "cross-site", "", 200},
      {"OPTIONS", "/api/v1/auth/tokens", true, "", "cross-site", "", 200},
      {"DELETE", "/api/v1/auth/tokens/1", true, "", "cross-site", "", 403},
  };
  for (const auto& c : cases) {
    auto req = http::MakeRequest(c.method, c.path);
    req.headers.Set("Host", "example.test:8080");
    if (c.cookie) req.headers.Set("Cookie", "oxvane_session=abc");
    if (!c.auth.empty()) req.headers.Set("Authorization", c.auth);
    if (!c.site.empty()) req.headers.Set("Sec-Fetch-Site", c.site);
    if (!c.origin.empty()) req.headers.Set("Origin", c.origin);
    auto rec = Serve(CSRF(&store, Ok()), std::move(req));
    EXPECT_EQ(rec.code(), c.want) << c.method << " " << c.site << " " << c.origin;
    if (c.want == 403) {
      EXPECT_EQ(rec.body(),
                "{\"error\":{\"code\":\"csrf_rejected\",\"message\":\"cross-origin request with "
                "session cookie rejected\"}}\n");
    }
  }

  Settings off;
  off.csrf_protection = false;
  Store off_store(off);
  auto req = http::MakeRequest("POST", "/api/v1/x");
  req.headers.Set("Cookie", "oxvane_session=abc");
  req.headers.Set("Sec-Fetch-Site", "cross-site");
  EXPECT_EQ(Serve(CSRF(&off_store, Ok()), std::move(req)).code(), 200);
}

TEST(CSRFTest, CrossOriginSignInAndSetupAreRefusedWithOrWithoutCookie) {
  Store store(Settings{});
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"/api/v1/auth/login", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"/api/v1/auth/login", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"/api/v1/auth/setup", {{"Origin", "http://evil.test"}}, 403},
      {"/api/v1/auth/setup", {{"Origin", "null"}}, 403},
      {"/api/v1/auth/login", {{"Referer", "http://evil.test/page"}}, 403},
      // A bearer token changes nothing for sign-in.
      {"/api/v1/auth/login", {{"Origin", "http://evil.test"}, {"Authorization", "Bearer t"}}, 403},
      {"/api/v1/auth/login", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"/api/v1/auth/login", {{"Origin", "http://example.test:8080"}}, 200},
      {"/api/v1/auth/setup", {{"Referer", "http://example.test:8080/setup"}}, 200},
      {"/api/v1/auth/setup", {{"Origin", "http://example.test:8080"}, {"Referer", "x"}}, 200},
      {"/api/v1/auth/login", {}, 200},  // not from a browser
      // Other routes without the cookie stay unchecked.
      {"/api/v1/auth/tokens", {{"Origin", "http://evil.test"}}, 200},
  };
  for (const auto& c : cases) {
    for (bool cookie : {false, true}) {
      auto req = http::MakeRequest("POST", c.path);
      req.headers.Set("Host", "example.test:8080");
      req.headers.Set("Content-Type", "text/plain");
      if (cookie) req.headers.Set("Cookie", "oxvane_session=abc");
      for (const auto& [k, v] : c.headers) req.headers.Set(k, v);
      auto rec = Serve(CSRF(&store, Ok()), std::move(req));
      int want = c.want;
      if (cookie && c.path == "/api/v1/auth/tokens") want = 403;
      EXPECT_EQ(rec.code(), want) << c.path << " cookie=" << cookie << " "
                                  << (c.headers.empty() ? "" : c.headers[0].second);
      if (c.want == 403) {
        EXPECT_EQ(rec.body(),
                  "{\"error\":{\"code\":\"csrf_rejected\",\"message\":\"cross-origin sign-in "
                  "request rejected\"}}\n");
      }
    }
  }
  // With CSRF protection off nothing is checked.
  Settings off;
  off.csrf_protection = false;
  Store off_store(off);
  auto req = http::MakeRequest("POST", "/api/v1/auth/login");
  req.headers.Set("Origin", "http://evil.test");
  EXPECT_EQ(Serve(CSRF(&off_store, Ok()), std::move(req)).code(), 200);
}

TEST(CSRFTest, SelfManagedPathsContinueWithoutTheSessionCookie) {
  Store store(Settings{});
  std::string seen;
  auto h = CSRF(&store, [&](http::Request& req, http::ResponseWriter& w) {
    seen = req.headers.Get("Cookie");
    w.WriteHeader(200);
  });
  auto req = http::MakeRequest("POST", "/api/v1/endpoint-modules/m/x");
  req.headers.Set("Cookie", "a=1; oxvane_session=abc; b=2");
  req.headers.Set("Sec-Fetch-Site", "cross-site");
  EXPECT_EQ(Serve(h, std::move(req)).code(), 200);
  EXPECT_EQ(seen.find("oxvane_session"), std::string::npos);
  EXPECT_NE(seen.find("a=1"), std::string::npos);
  EXPECT_NE(seen.find("b=2"), std::string::npos);
}

TEST(BodyLimitTest, DeclaredAndActualLengths) {
  Settings one_mb;
  one_mb.max_body_mb = 1;
  Store store(one_mb);
  auto reader = [](http::Request& req, http::ResponseWriter& w) {
    auto body = req.ReadBody(size_t{1} << 30);
    w.WriteHeader(body.ok() ? 200 : 413);
  };
  auto h = BodyLimit(&store, reader);

  auto at_limit = http::MakeRequest("POST", "/api/v1/x", std::string(1048576, 'a'));
  EXPECT_EQ(Serve(h, std::move(at_limit)).code(), 200);

  auto over = http::MakeRequest("POST", "/api/v1/x", std::string(1048577, 'a'));
  auto rec = Serve(h, std::move(over));
  EXPECT_EQ(rec.code(), 413);
  EXPECT_EQ(
      rec.body(),
      "{\"error\":{\"code\":\"body_too_large\",\"message\":\"request body exceeds 1 MB\"}}\n");

  // No declared length: the read itself fails past the limit.
  auto chunked = http::MakeRequest("POST", "/api/v1/x", std::string(1048577, 'a'));
  chunked.SetBody(http::StringBody(std::string(1048577, 'a')), -1);
  EXPECT_EQ(Serve(h, std::move(chunked)).code(), 413);

  auto multipart = http::MakeRequest("POST", "/api/v1/x", std::string(1048577 * 2, 'a'));
  multipart.headers.Set("Content-Type", "multipart/form-data; boundary=x");
  EXPECT_EQ(Serve(h, std::move(multipart)).code(), 200);
}

class ScrubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSinkForTesting([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override { log::SetSinkForTesting(nullptr); }

  // `owned`: the body is handed over whole (WriteOwned) rather than copied.
  static http::Handler Failing(int status, std::string type, std::string body, bool admin,
                               bool owned = false) {
    return [=](http::Request& req, http::ResponseWriter& w) {
      if (admin) MarkAdmin(req);
      w.Header().Set("Content-Type", type);
      w.Header().Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(status);
      if (owned) {
        w.WriteOwned(body);
      } else {
        w.Write(body);
      }
    };
  }

  std::vector<std::string> lines_;
};

TEST_F(ScrubTest, ReplacesServerErrorsForNonAdmins) {
  Store store(Settings{});
  std::string body = R"({"error":{"code":"list_failed","message":"disk on fire"}})";
  auto rec = Serve(ScrubErrors(&store, Failing(500, "application/json", body, false)),
                   http::MakeRequest("GET", "/api/v1/x?token=secret"));
  EXPECT_EQ(rec.code(), 500);
  std::string b = rec.body();
  ASSERT_TRUE(b.starts_with(
      "{\"error\":{\"code\":\"list_failed\",\"message\":\"internal error (reference "))
      << b;
  std::string ref = b.substr(b.find("reference ") + 10, 8);
  EXPECT_EQ(ref.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "error ref " + ref + ": GET /api/v1/x -> 500 " + body);
  EXPECT_FALSE(rec.headers().Has("Content-Length"));
}

TEST_F(ScrubTest, PassesWhatItMustNotTouch) {
  std::string body = R"({"error":{"code":"x","message":"detail"}})";
  Store store(Settings{});
  Settings detailed;
  detailed.detailed_errors = true;
  Store detailed_store(detailed);
  struct Case {
    const Store* store;
    int status;
    std::string type;
    bool admin;
  } cases[] = {
      {&store, 500, "application/json", true},
      {&detailed_store, 500, "application/json", false},
      {&store, 500, "text/plain", false},
      {&store, 404, "application/json", false},
  };
  for (const auto& c : cases) {
    auto rec = Serve(ScrubErrors(c.store, Failing(c.status, c.type, body, c.admin)),
                     http::MakeRequest("GET", "/api/v1/x"));
    EXPECT_EQ(rec.body(), body);
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ScrubTest, OwnedBodiesAreHeldBackOrPassedAlike) {
  Store store(Settings{});
  std::string body = R"({"error":{"code":"list_failed","message":"disk on fire"}})";
  auto scrubbed = Serve(ScrubErrors(&store, Failing(500, "application/json", body, false, true)),
                        http::MakeRequest("GET", "/api/v1/x"));
  EXPECT_EQ(scrubbed.code(), 500);
  EXPECT_EQ(scrubbed.body().find("disk on fire"), std::string::npos) << scrubbed.body();
  EXPECT_EQ(lines_.size(), 1u);
  auto passed = Serve(ScrubErrors(&store, Failing(404, "application/json", body, false, true)),
                      http::MakeRequest("GET", "/api/v1/x"));
  EXPECT_EQ(passed.code(), 404);
  EXPECT_EQ(passed.body(), body);
}

TEST_F(ScrubTest, BodyWithoutCodeBecomesInternalError) {
  Store store(Settings{});
  auto rec = Serve(ScrubErrors(&store, Failing(502, "application/json", "{\"x\":1}", false)),
                   http::MakeRequest("GET", "/api/v1/x"));
  EXPECT_EQ(rec.code(), 502);
  EXPECT_TRUE(rec.body().starts_with("{\"error\":{\"code\":\"internal_error\""));
}

}  // namespace
}  // namespace oxvane::security
