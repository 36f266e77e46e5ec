/*
 * URL rules, name encoding, proxy path selection and the status check are exercised here. The
 * first groups are tables of inputs and expected results for pure functions. CheckTest instead
 * runs Check over real loopback connections: a test scripts the local server with Answer or
 * Respond, calls Run, and compares the JSON form of the result. The server, the client and the
 * private-target switch are fixture members, so a later step within a test can change the script
 * or the switch while keeping the same client.
 */
#include "remote/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/json/record.h"
#include "remote/proxy.h"
#include "testing/receiving_server.h"

namespace oxvane::remote {
namespace {

using ::testing::HasSubstr;

TEST(NormalizeURLTest, Cases) {
  struct Case {
    std::string in;
    std::string out;    // when ok
    std::string error;  // when not
  };
  // Exactly one of out and error matters in a row: an empty error means the call must succeed and
  // give out.
  const std::vector<Case> cases = {
      {"remote.example.com", "https://remote.example.com", ""},
      {"  https://remote.example.com/  ", "https://remote.example.com", ""},
      {"https://remote.example.com/base//?x=1#frag", "https://remote.example.com/base", ""},
      {"HTTP://127.0.0.1:8080/", "http://127.0.0.1:8080", ""},
      {"http://[::1]:9000/a/", "http://[::1]:9000/a", ""},
      {"", "", "url is required"},
      {"   ", "", "url is required"},
      {"ftp://files.example.com", "", "url must use http or https"},
      {"https://user:pw@remote.example.com", "",
       "url must not contain credentials -- put the API token into the token field"},
      {"https://user@remote.example.com", "",
       "url must not contain credentials -- put the API token into the token field"},
      {"https://exa mple.com", "", "invalid url: "},
      // No host at all: the host check answers, not the parser.
      {"http://", "", "url has no host"},
      {"http://:8080", "", "url has no host"},
      {"http://?q=1", "", "url has no host"},
      {"https://#top", "", "url has no host"},
      {"http:///path", "", "url has no host"},
      {"http://user@:80/x", "", "url has no host"},
      {"ftp://", "", "url must use http or https"},
      {"http://:abc", "", "invalid url: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> r = NormalizeURL(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok());
      // Only the start is compared, since the text after "invalid url: " is libcurl's wording and
      // may differ between its releases.
      EXPECT_THAT(r.status().message(), ::testing::StartsWith(c.error));
    }
  }
}

TEST(InsecureNonLocalTest, OnlyPlainHTTPToNonLocalHosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost", false},
      {"http://localhost:8080", false},
      {"http://app.localhost:1", false},
      {"http://127.0.0.2", false},
      {"http://[::1]:80", false},
      {"https://192.168.1.5", false},
      {"http://192.168.1.5", true},
      {"http://0.0.0.0", true},
      {"http://LOCALHOST", true},
      {"http://remote.example.com", true},
      {"not a url", false},
  };
  for (const auto& [url, insecure] : cases) EXPECT_EQ(InsecureNonLocal(url), insecure) << url;
}

TEST(SameServerTest, SchemeHostAndEffectivePortDecide) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://prod.example", "https://prod.example/base", true},
      {"https://prod.example", "https://PROD.Example:443", true},
      {"http://prod.example", "http://prod.example:80/x", true},
      {"https://[::1]:8443", "https://[::1]:8443/api", true},
      {"https://prod.example", "http://prod.example", false},
      {"https://prod.example", "https://prod.example:8443", false},
      {"http://prod.example:443", "https://prod.example", false},
      {"https://prod.example", "https://prod.example.evil", false},
      {"https://prod.example", "https://other.example", false},
      {"https://prod.example", "not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameServer(c.a, c.b), c.same) << c.a << " / " << c.b;
    // The swapped call checks that the answer doesn't depend on argument order.
    EXPECT_EQ(SameServer(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(HeaderNameTest, ControlCharactersRefusedAndOthersEncoded) {
  EXPECT_TRUE(ValidateName("Büro Köln").ok());
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal, it would
  // end after "a" and be a valid name.
  for (const std::string& bad : std::vector<std::string>{
           "a\r\nSet-Cookie: x=1", std::string("a\0b", 3), "tab\there", "\x7f"}) {
    EXPECT_FALSE(ValidateName(bad).ok()) << bad;
  }
  EXPECT_EQ(HeaderValue("Prod 1"), "Prod 1");
  EXPECT_EQ(HeaderValue("Büro 100%"), "B%C3%BCro 100%25");
  EXPECT_EQ(HeaderValue("a\r\nb"), "a%0D%0Ab");
}

TEST(ProxiedTest, LocalOnlyPathsAndTheOwnAccount) {
  const std::string me = "u-1";
  // Near misses show that matching respects path segments: "/api/v1/auth/me/x" stays local, while
  // "/api/v1/auth/mex" is proxied. For the account "u-1", its own entry and password stay local,
  // but its groups and other users' entries are proxied.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/api/v1/records", true},
      {"/api/v1/auth/users", true},
      {"/api/v1/auth/users/u-2", true},
      {"/api/v1/auth/users/u-1", false},
      {"/api/v1/auth/users/u-1/password", false},
      {"/api/v1/auth/users/u-1/groups", true},
      {"/api/v1/auth/me", false},
      {"/api/v1/auth/me/x", false},
      {"/api/v1/auth/mex", true},
      {"/api/v1/auth/tokens/abc", false},
      {"/api/v1/auth/setup-status", false},
      {"/api/v1/remote/connections", false},
      {"/api/v1/remote", true},
      {"/api/v1/version", false},
      {"/api/v1/versions", true},
      {"/healthz", false},
      {"/", false},
  };
  for (const auto& [path, proxied] : cases) EXPECT_EQ(Proxied(path, me), proxied) << path;
  // With an empty account id, the path ending in "users/" must not be taken for the caller's own
  // account.
  EXPECT_TRUE(Proxied("/api/v1/auth/users/", ""));
}

// A remote answering the status check with a script of its own.
class CheckTest : public ::testing::Test {
 protected:
  // The callback reads private_allowed_ when it is called, so flipping the flag affects the
  // existing client. rule_ is declared before client_ because the client refers to it; members are
  // destroyed in reverse order, so the client goes first.
  webhook::TargetRule rule_{[this] { return private_allowed_; }};
  std::shared_ptr<httpclient::Client> client_ = NewRemoteClient(rule_);
  testing::ReceivingServer remote_;
  bool private_allowed_ = true;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(remote_.port()); }
  void Answer(int status, std::string content_type, std::string body) {
    // The handler runs after Answer has returned, so it captures the status and strings by value.
    remote_.Respond([=](const testing::ReceivedRequest&, http::ResponseWriter& w) {
      w.Header().Set("Content-Type", content_type);
      w.WriteHeader(status);
      w.Write(body);
    });
  }
  std::string Run(std::string_view base, const Context& ctx = Context::Background()) {
    // Comparing written JSON also covers which empty fields are left out and the field order. The
    // local version is fixed at "1.2.1", the value that versions_match depends on.
    return json::Write(Check(ctx, *client_, base, "tok-123", "1.2.1"));
  }
};

TEST_F(CheckTest, ResultByAnswer) {
  struct Case {
    std::string name;
    int status;
    std::string content_type;
    std::string body;
    std::string want;
  };
  const std::string not_oxvane =
      R"({"ok":false,"error_code":"not_oxvane","message":"the address does not answer like an Oxvane instance","admin_enabled":false,"versions_match":false})";
  // The long bodies hold over 300 * 1024 bytes, well past the 64 * 1024 limit: a 401 keeps its
  // meaning, while a cut 200 body is no complete JSON. In the last row, 26 bytes before the
  // padding and 2 after it give 65,536 - 30 + 28 = 65,534 bytes, so the body stays under the limit
  // and parses.
  const std::vector<Case> cases = {
      {"same version", 200, "application/json", R"({"admin_enabled":true,"version":"1.2.1"})",
       R"({"ok":true,"version":"1.2.1","admin_enabled":true,"versions_match":true})"},
      {"other version", 200, "application/json", R"({"version":"1.1.0","admin_enabled":false})",
       R"({"ok":true,"version":"1.1.0","admin_enabled":false,"versions_match":false})"},
      // Any JSON object is not an instance: the version must be a string.
      {"some other object", 200, "application/json", R"({"hello":"world"})", not_oxvane},
      {"numeric version", 200, "application/json", R"({"version":3})", not_oxvane},
      {"html", 200, "text/html", "<html>hi</html>", not_oxvane},
      {"array", 200, "application/json", "[1]", not_oxvane},
      {"401", 401, "application/json", "{}",
       R"({"ok":false,"error_code":"invalid_token","message":"the remote instance does not accept this API token","admin_enabled":false,"versions_match":false})"},
      {"403", 403, "application/json", "{}",
       R"({"ok":false,"error_code":"not_admin","message":"the API token does not belong to an admin account on the remote instance","admin_enabled":false,"versions_match":false})"},
      {"404", 404, "text/plain", "nope",
       R"({"ok":false,"error_code":"outdated_remote","message":"the remote instance does not support remote connections yet -- update it to the same version as this app","admin_enabled":false,"versions_match":false})"},
      {"500", 500, "text/plain", "boom",
       R"({"ok":false,"error_code":"unexpected_status","message":"remote answered HTTP 500","admin_enabled":false,"versions_match":false})"},
      // Long answers are cut at the read limit, not taken for a broken link.
      {"long 401 page", 401, "text/html", std::string(300 * 1024, 'x'),
       R"({"ok":false,"error_code":"invalid_token","message":"the remote instance does not accept this API token","admin_enabled":false,"versions_match":false})"},
      {"long 200 body", 200, "application/json",
       R"({"version":"1.2.1","pad":")" + std::string(300 * 1024, 'x') + R"("})", not_oxvane},
      {"200 body just under the limit", 200, "application/json",
       R"({"version":"1.2.1","pad":")" + std::string(kCheckBodyBytes - 30, 'x') + R"("})",
       R"({"ok":true,"version":"1.2.1","admin_enabled":false,"versions_match":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.status, c.content_type, c.body);
    // The "/base" suffix checks that a path in the base URL is kept in front of the API path.
    EXPECT_EQ(Run(Base() + "/base"), c.want);
  }
  std::vector<testing::ReceivedRequest> seen = remote_.Requests();
  // This is fatal on failure because seen[0] below would be out of range on an empty list.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/base/api/v1/system");
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[0].headers.Get("Accept"), "application/json");
}

TEST_F(CheckTest, UnreachableRefusedAndStalledRemotes) {
  // A port nobody listens on.
  std::string closed;
  {
    // The server lives only in this block: its port number is kept, and the listener is gone
    // before Run dials it.
    testing::ReceivingServer gone;
    closed = "http://127.0.0.1:" + std::to_string(gone.port());
  }
  EXPECT_THAT(Run(closed), HasSubstr(R"("ok":false,"error_code":"unreachable")"));

  // Link-local (cloud metadata) is refused before any dial, whatever the setting.
  EXPECT_THAT(Run("http://169.254.169.254"), HasSubstr(R"("error_code":"unreachable")"));
  // The message must name the cause, which tells a refusal by the rule from an ordinary failed
  // connection with the same error code.
  EXPECT_THAT(Run("http://169.254.169.254"), HasSubstr("link-local"));

  // Loopback and private targets follow the live setting.
  Answer(200, "application/json", R"({"version":"1.2.1"})");
  // The server can answer throughout, so the change from "unreachable" to "ok" comes from the flag
  // alone.
  private_allowed_ = false;
  EXPECT_THAT(Run(Base()), HasSubstr(R"("error_code":"unreachable")"));
  private_allowed_ = true;
  EXPECT_THAT(Run(Base()), HasSubstr(R"("ok":true)"));

  // A remote that never answers holds the check no longer than its deadline.
  remote_.Respond([](const testing::ReceivedRequest&, http::ResponseWriter& w) {
    // The delay is far longer than the caller's 300 ms deadline. No head arrives in that time, so
    // status is still 0 and the result is "unreachable"; waiting for the late 200 with its empty
    // body would give "not_oxvane".
    std::this_thread::sleep_for(std::chrono::seconds(3));
    w.WriteHeader(200);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(Run(Base(), Context::Background().WithTimeout(std::chrono::milliseconds(300))),
              HasSubstr(R"("error_code":"unreachable")"));
  // The bound of 2 seconds lies between the 300 ms deadline and the 3-second delay, leaving room
  // for a slow machine while still proving that the caller's deadline applies within Check's own
  // 15 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace oxvane::remote
