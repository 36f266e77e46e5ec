/*
 * Drives the sign-in, sign-out and API token routes through a test server, then checks the
 * password policy and the Secure rule by calling them directly. The server tests share a viewer
 * account made in SetUp, and reach the handlers as a client would, with a cookie, a bearer token
 * or both. Because the requests pass the guards in front of the handlers, several expected
 * refusals come from those guards and not from SessionHandler. Tests that need other limits change
 * the live settings midway, without a restart.
 */
#include "lib/http/testing.h"
#include "testing/api_test_server.h"

namespace oxvane::handlers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class SessionTest : public AuthServerTest {
 protected:
  void SetUp() override {
    AuthServerTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check
    // AddUser would run against a half-built server.
    if (HasFatalFailure()) return;
    viewer_ = AddUser("viewer@example.com", "viewer");
  }
  metastore::User viewer_;
};

// The cookie attribute `name` ("Expires"), or "" when absent.
std::string CookieAttr(const std::string& cookie, std::string_view name) {
  // An attribute without a value yields its own name, so "HttpOnly" gives "HttpOnly" and can be
  // told from an absent one, which gives "". The name is compared without regard to case.
  for (const std::string& part : Split(cookie, ';')) {
    std::string_view p = TrimSpace(part);
    if (EqualFold(p.substr(0, p.find('=')), name)) {
      size_t eq = p.find('=');
      return eq == std::string_view::npos ? std::string(p) : std::string(p.substr(eq + 1));
    }
  }
  return "";
}

SystemTime ParseCookieDate(const std::string& text) {
  std::tm tm{};
  EXPECT_NE(strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << text;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's own time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Follows one session from start to end: the cookie's attributes, its expiry against the stored
// row, its use on /auth/me, and its refusal once signed out. The last request sends the old token
// again, which shows that the session ended on the server and not just in the browser.
TEST_F(SessionTest, SignInMeSignOutEndsTheSession) {
  SystemTime before = std::chrono::system_clock::now();
  ServerAnswer login = Call("POST", "/auth/login",
                            R"({"email":"viewer@example.com","password":"correct horse battery"})");
  ASSERT_EQ(login.status, 200) << login.raw.body;
  EXPECT_THAT(login.Keys(), ElementsAre("id", "email", "role", "created_at", "version"));
  EXPECT_EQ(login.Text("id"), viewer_.id);
  EXPECT_EQ(login.Text("role"), "viewer");

  ASSERT_EQ(login.Cookies().size(), 1u);
  const std::string cookie = login.Cookies()[0];
  const std::string token = login.SessionToken();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(CookieAttr(cookie, "Path"), "/");
  EXPECT_EQ(CookieAttr(cookie, "HttpOnly"), "HttpOnly");
  EXPECT_EQ(CookieAttr(cookie, "SameSite"), "Lax");
  EXPECT_EQ(CookieAttr(cookie, "Secure"), "");  // plain HTTP, secure_cookies "auto"
  EXPECT_EQ(CookieAttr(cookie, "Max-Age"), "");
  EXPECT_EQ(CookieAttr(cookie, "Domain"), "");
  auto expires = ParseCookieDate(CookieAttr(cookie, "Expires"));
  // The cookie date has whole seconds, so the lower bound is floored too. A sign-in at 12:00:00.7
  // yields an expiry ending in 12:00:00, which would fall 0.7 s short of an unfloored bound. The
  // upper bound needs no rounding, since dropping the fraction only makes the expiry earlier.
  EXPECT_GE(expires, std::chrono::floor<std::chrono::seconds>(before) + std::chrono::hours(168));
  EXPECT_LE(expires, std::chrono::system_clock::now() + std::chrono::hours(168));
  // The stored session expires with the cookie.
  EXPECT_EQ(sql::AsText(QueryValue("SELECT expires_at FROM sessions WHERE token_hash = ?",
                                   {sql::Text(auth::HashToken(token))})),
            FormatTimeUTC(expires));

  ServerAnswer me = Call("GET", "/auth/me", {}, As::Cookie(token));
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.Text("email"), "viewer@example.com");
  EXPECT_THAT(me.Keys(), ElementsAre("id", "email", "role", "created_at", "version"));

  ServerAnswer out = Call("POST", "/auth/logout", {}, As::Cookie(token));
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(json::Write(out.body), R"({"status":"ok"})");
  // Sign-out must send a cookie of its own, with an empty value, a past date and Max-Age=0, or the
  // browser would go on presenting the dead token.
  ASSERT_EQ(out.Cookies().size(), 1u);
  EXPECT_THAT(out.Cookies()[0], HasSubstr("oxvane_session=;"));
  EXPECT_EQ(CookieAttr(out.Cookies()[0], "Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(CookieAttr(out.Cookies()[0], "Max-Age"), "0");
  EXPECT_EQ(CookieAttr(out.Cookies()[0], "HttpOnly"), "HttpOnly");

  ServerAnswer after = Call("GET", "/auth/me", {}, As::Cookie(token));
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.Message(), "session is invalid or has expired");
}

// A second sign-in adds a row and leaves the first one valid, so a user can stay signed in on two
// devices at once.
TEST_F(SessionTest, EverySignInKeepsEarlierSessions) {
  std::string first = SignIn("viewer@example.com");
  std::string second = SignIn("viewer@example.com");
  EXPECT_NE(first, second);
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Cookie(first)).status, 200);
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Cookie(second)).status, 200);
}

TEST_F(SessionTest, LoginFailures) {
  // The cases pin where one error gives way to the next. A body of null counts as an object
  // without fields and so reaches the missing_field check, while an array is refused as invalid. A
  // wrong password and an unknown e-mail must give the same status, code and message, so the
  // answer does not reveal which accounts exist. The last two show that the e-mail is matched
  // exactly, with neither letter case nor spaces evened out.
  const std::vector<BodyCase> cases = {
      {"empty body", "", 400, "invalid_body", "request body is not valid JSON"},
      {"malformed", "{\"email\":", 400, "invalid_body", "request body is not valid JSON"},
      {"wrong type", R"({"email":1,"password":"x"})", 400, "invalid_body",
       "request body is not valid JSON"},
      {"array", "[]", 400, "invalid_body", "request body is not valid JSON"},
      {"null", "null", 400, "missing_field", "email and password are required"},
      {"empty object", "{}", 400, "missing_field", "email and password are required"},
      {"no password", R"({"email":"viewer@example.com"})", 400, "missing_field",
       "email and password are required"},
      {"wrong password", R"({"email":"viewer@example.com","password":"wrong password!"})", 401,
       "invalid_credentials", "email or password is incorrect"},
      {"unknown email", R"({"email":"nobody@example.com","password":"correct horse battery"})", 401,
       "invalid_credentials", "email or password is incorrect"},
      {"other letter case", R"({"email":"Viewer@example.com","password":"correct horse battery"})",
       401, "invalid_credentials", "email or password is incorrect"},
      {"padded email", R"({"email":" viewer@example.com","password":"correct horse battery"})", 401,
       "invalid_credentials", "email or password is incorrect"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerAnswer a = Call("POST", "/auth/login", c.body);
    ExpectError(a, c.status, c.code, c.message);
    EXPECT_THAT(a.Cookies(), IsEmpty());
  }
  // No refused attempt may leave a session row behind.
  EXPECT_EQ(Count("sessions"), 0);
}

// The duration is changed after the server has started, so the two-hour expiry proves that Start
// reads the settings at sign-in and keeps no copy from construction.
TEST_F(SessionTest, SessionDurationComesFromTheLiveSettings) {
  UpdateSettings([](security::Settings& s) { s.session_duration_hours = 2; });
  SystemTime before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ServerAnswer login = Call("POST", "/auth/login",
                            R"({"email":"viewer@example.com","password":"correct horse battery"})");
  ASSERT_EQ(login.status, 200);
  auto expires = ParseCookieDate(CookieAttr(login.Cookies()[0], "Expires"));
  EXPECT_GE(expires, before + std::chrono::hours(2));
  EXPECT_LE(expires, std::chrono::system_clock::now() + std::chrono::hours(2));
}

TEST_F(SessionTest, SignOutWithAnExpiredSessionIsRefusedAndKeepsTheCookie) {
  std::string token = "expired-session-token-0123456789abcdefghijk";
  // The row is written straight through the repository, because a session from sign-in would
  // expire in the future.
  OX_ASSERT_OK(
      sessions_->Create(ctx_, metastore::Session{NewUUID(), viewer_.id, auth::HashToken(token),
                                                 "2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z"}));
  ServerAnswer a = Call("POST", "/auth/logout", {}, As::Cookie(token));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.Message(), "session is invalid or has expired");
  // The sign-in check refuses the request before Logout runs, so no clearing cookie is sent.
  EXPECT_THAT(a.Cookies(), IsEmpty());
}

TEST_F(SessionTest, SignOutByTokenStillDropsTheCookieSession) {
  std::string session = SignIn("viewer@example.com");
  std::string api = TokenFor(viewer_);
  // Both credentials go in one request. The session must be gone afterwards even though the token
  // is accepted too, and the API token must survive, since sign-out deletes by the cookie's hash
  // alone.
  ServerAnswer a = Call("POST", "/auth/logout", {}, As{session, api});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Cookie(session)).status, 401);
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Bearer(api)).status, 200);
}

// Follows one API token from creation through listing and use to deletion, with the session cookie
// doing the managing so that the token's own use can be observed separately.
TEST_F(SessionTest, ApiTokenLifecycle) {
  std::string session = SignIn("viewer@example.com");
  ServerAnswer created = Call("POST", "/auth/tokens", R"({"name":"ci"})", As::Cookie(session));
  ASSERT_EQ(created.status, 201) << created.raw.body;
  EXPECT_THAT(created.Keys(), ElementsAre("id", "name", "created_at", "last_used_at", "token"));
  const std::string token = created.Text("token");
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(created.body.at("last_used_at").is_null());
  EXPECT_EQ(created.Text("name"), "ci");
  // Only the digest is stored.
  EXPECT_EQ(sql::AsText(QueryValue("SELECT token_hash FROM api_tokens WHERE id = ?",
                                   {sql::Text(created.Text("id"))})),
            auth::HashToken(token));

  ServerAnswer listed = Call("GET", "/auth/tokens", {}, As::Cookie(session));
  ASSERT_EQ(listed.status, 200);
  const json::Array& list = listed.body.at("tokens").get_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].get_object().contains("token"));
  // Still null because so far the requests were made with the session cookie; the token itself has
  // not been presented yet.
  EXPECT_TRUE(list[0].at("last_used_at").is_null());

  // Usable as a bearer token and as the `token` query parameter.
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Bearer(token)).Text("id"), viewer_.id);
  EXPECT_EQ(Call("GET", "/auth/me?token=" + token).Text("id"), viewer_.id);
  listed = Call("GET", "/auth/tokens", {}, As::Bearer(token));
  // The earlier requests with the token have recorded a time, so null has turned into a string.
  EXPECT_TRUE(listed.body.at("tokens").at(0).at("last_used_at").is_string());

  ServerAnswer deleted =
      Call("DELETE", "/auth/tokens/" + created.Text("id"), {}, As::Cookie(session));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(json::Write(deleted.body), R"({"status":"ok"})");
  ServerAnswer revoked = Call("GET", "/auth/me", {}, As::Bearer(token));
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.Code(), "invalid_token");
  // The second deletion finds no row to remove, and 0 removed rows is answered as 404 and not as a
  // repeated success.
  ServerAnswer again =
      Call("DELETE", "/auth/tokens/" + created.Text("id"), {}, As::Cookie(session));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Message(), "token not found");
  EXPECT_EQ(Call("GET", "/auth/tokens", {}, As::Cookie(session)).body.at("tokens"), json::Array());
}

TEST_F(SessionTest, TokensStayWithTheirOwnerEvenForAdministrators) {
  metastore::User admin = AddUser("admin@example.com", "admin");
  std::string viewer_token = TokenFor(viewer_);
  // The query has no WHERE clause, so it must run while the viewer's token is the only row; after
  // the next line it could return the administrator's.
  std::string viewer_token_id = sql::AsText(QueryValue("SELECT id FROM api_tokens"));
  std::string admin_token = TokenFor(admin);

  // The administrator role gives no reach over other users' tokens. The answer is the 404 of an
  // unknown id, and the request after it confirms that the viewer's token still works.
  ServerAnswer a = Call("DELETE", "/auth/tokens/" + viewer_token_id, {}, As::Bearer(admin_token));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.Message(), "token not found");
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Bearer(viewer_token)).status, 200);
  // Listings show only the caller's tokens.
  EXPECT_EQ(
      Call("GET", "/auth/tokens", {}, As::Bearer(admin_token)).body.at("tokens").get_array().size(),
      1u);
}

TEST_F(SessionTest, CreateTokenFailures) {
  std::string token = TokenFor(viewer_);
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // A missing name and an empty one give the same error, while two spaces are accepted, since the
  // name is not trimmed. An empty code stands for success, where the answer carries no error code.
  for (const Case& c : std::vector<Case>{{"", 400, "invalid_body"},
                                         {R"({"name":5})", 400, "invalid_body"},
                                         {"{}", 400, "missing_field"},
                                         {R"({"name":""})", 400, "missing_field"},
                                         {R"({"name":"  "})", 201, ""}}) {
    SCOPED_TRACE(c.body);
    ServerAnswer a = Call("POST", "/auth/tokens", c.body, As::Bearer(token));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Code(), c.code);
    if (c.code == "missing_field") {
      EXPECT_EQ(a.Message(), "name is required");
    }
  }
  // With no credentials, the request is refused before the body matters; the same kind of body
  // would pass for a signed-in caller.
  EXPECT_EQ(Call("POST", "/auth/tokens", R"({"name":"x"})").status, 401);
}

TEST_F(SessionTest, ExpiredApiTokenIsRefused) {
  UpdateSettings([](security::Settings& s) { s.api_token_max_age_days = 30; });
  auto days_ago = [](int d) {
    return FormatTimeUTC(std::chrono::system_clock::now() - std::chrono::hours(24 * d));
  };
  // The ages of 29 and 31 days lie on either side of the 30-day limit, each a full day away, so
  // the time the test takes to run cannot tip the result.
  std::string young = TokenFor(viewer_, days_ago(29));
  std::string old = TokenFor(viewer_, days_ago(31));
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Bearer(young)).status, 200);
  ServerAnswer a = Call("GET", "/auth/me", {}, As::Bearer(old));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.Code(), "token_expired");
  // A limit of 0 means no limit. The token refused a moment ago works again, so age is judged on
  // each request and an expired token is not deleted.
  UpdateSettings([](security::Settings& s) { s.api_token_max_age_days = 0; });
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Bearer(old)).status, 200);
}

TEST_F(SessionTest, HeadlessRefusesCookiesAndSignIn) {
  // The session has to be opened before headless mode is switched on, because sign-in is refused
  // afterwards.
  std::string session = SignIn("viewer@example.com");
  std::string token = TokenFor(viewer_);
  headless_->SetRuntimeDisabled(true);

  ServerAnswer me = Call("GET", "/auth/me", {}, As::Cookie(session));
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.Message(), "this instance is headless -- use an API token");
  ServerAnswer login = Call("POST", "/auth/login",
                            R"({"email":"viewer@example.com","password":"correct horse battery"})");
  EXPECT_EQ(login.status, 404);
  EXPECT_EQ(login.Code(), "headless");
  // API tokens keep working in headless mode; only the cookie and the sign-in and sign-out routes
  // are shut off.
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Bearer(token)).status, 200);
  // A token passes the sign-in check, then the headless guard refuses sign-out.
  EXPECT_EQ(Call("POST", "/auth/logout", {}, As::Bearer(token)).Code(), "headless");
}

// The master token has no user row behind it, hence the empty created_at and the version 0. The
// expected text lists its keys alphabetically, unlike the order that Keys() reports in the sign-in
// test.
TEST_F(SessionTest, MasterTokenMeIsTheSyntheticAdministrator) {
  ServerAnswer a = Call("GET", "/auth/me", {}, As::Bearer(kMasterToken));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(json::Write(a.body),
            R"({"created_at":"","email":"master-token","id":"master-token","role":"admin",)"
            R"("version":0})");
}

// The policy and the cookie rule, without the server.
class SessionUnitTest : public AuthServerTest {};

TEST_F(SessionUnitTest, PasswordPolicyCountsCharactersNotBytes) {
  const std::string too_short =
      R"({"error":{"code":"password_too_short","message":"the password must be at least 10 characters long"}})"
      "\n";
  struct Case {
    std::string password;
    std::string refusal;  // "" when the password passes
  };
  // The cases separate characters from bytes. Nine "ä" take 18 bytes in UTF-8 but are still too
  // short for a minimum of 10. Thirty "€" pass the minimum, yet at 3 bytes each they come to 90
  // and exceed bcrypt's 72.
  const std::vector<Case> cases = {
      {"abcdefghij", ""},
      {"abcdefghi", too_short},
      {"ääääääääää", ""},  // 10 characters, 20 bytes
      {"äääääääää", too_short},
      // Long enough by characters, but more bytes than bcrypt takes.
      {"€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€",
       R"x({"error":{"code":"invalid_field","message":"the password must not be longer than 72 bytes (it has 90)"}})x"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    http::ResponseRecorder w;
    Status st = CheckPassword(store_, c.password);
    EXPECT_EQ(st.ok(), c.refusal.empty());
    // Called for passing passwords as well, to check that an OK status writes nothing and leaves
    // the recorder's status at 0.
    wire::WriteFailure(w, st);
    if (!c.refusal.empty()) {
      EXPECT_EQ(w.code(), 400);
      EXPECT_EQ(w.body(), c.refusal);
    } else {
      EXPECT_EQ(w.Status(), 0);  // nothing answered
    }
  }
  UpdateSettings([](security::Settings& s) { s.password_min_length = 12; });
  // Eleven characters would pass the former minimum of 10, so the refusal shows that the new
  // setting is in force.
  Status st = CheckPassword(store_, "abcdefghijk");
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("at least 12 characters"));
}

TEST_F(SessionUnitTest, SecureCookieRule) {
  struct Case {
    std::string secure_cookies;
    bool trust_proxy;
    std::string forwarded_proto;  // "" for none
    bool secure;
  };
  // The forwarded header counts only when the proxy is trusted. Of several values the first
  // decides, with spaces and letter case ignored: " HTTPS , http" is secure and "http, https" is
  // not. With "always", neither the header nor the trust flag matters.
  const std::vector<Case> cases = {
      {"auto", false, "", false},
      {"auto", false, "https", false},
      {"auto", true, "", false},
      {"auto", true, "https", true},
      {"auto", true, " HTTPS , http", true},
      {"auto", true, "http, https", false},
      {"always", false, "", true},
      {"always", true, "http", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secure_cookies + " " + std::to_string(c.trust_proxy) + " " + c.forwarded_proto);
    UpdateSettings([&](security::Settings& s) { s.secure_cookies = c.secure_cookies; });
    // Built anew for each case because proxy trust is fixed at construction, whereas
    // secure_cookies is read live from the store.
    SessionCookies h(store_, c.trust_proxy);
    http::Headers headers;
    if (!c.forwarded_proto.empty()) headers.Set("X-Forwarded-Proto", c.forwarded_proto);
    http::Request req = http::MakeRequest("POST", "/api/v1/auth/login", "", headers);
    EXPECT_EQ(h.Secure(req), c.secure);
    http::ResponseRecorder set, clear;
    h.Set(set, req, "tok", std::chrono::system_clock::now());
    h.Clear(clear, req);
    // Set and Clear must both follow Secure, so each header is checked against the same expected
    // value.
    EXPECT_EQ(CookieAttr(set.Header().Get("Set-Cookie"), "Secure") == "Secure", c.secure);
    EXPECT_EQ(CookieAttr(clear.Header().Get("Set-Cookie"), "Secure") == "Secure", c.secure);
  }
}

}  // namespace
}  // namespace oxvane::handlers
