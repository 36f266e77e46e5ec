/*
 * Drives the relay end to end: a local receiving server plays the remote instance, a migrated
 * database holds the stored connections, and a GET carrying the selection cookie goes through
 * Proxy::Wrap into a recorder. A test typically sets the remote's answer with Respond, builds a
 * Proxy from Deps and calls Serve, which tells whether the local handler was bypassed and what the
 * caller received. A connection has to be stored before a request can select it, and the fixture's
 * key, repository and private-target switch are shared by these steps. Covered are who is relayed,
 * the proxy's own errors, the filtering of types and headers, the effect in a real browser, and
 * the time limits.
 */
#include "remote/proxy.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "headless/state.h"
#include "lib/cdp/browser.h"
#include "lib/crypto/secret.h"
#include "lib/http/testing.h"
#include "remote/remote.h"
#include "testing/meta_db.h"
#include "testing/pdf_text.h"
#include "testing/receiving_server.h"

namespace oxvane::remote {
namespace {

using ::testing::HasSubstr;

class ProxyTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    // Has to run first: the repository is built on db_, and AddConnection writes through that
    // repository.
    MigratedDbTest::SetUp();
    repo_.emplace(db_);
    // Serve selects this ID by default. The port is already known here because remote_ is a
    // member, constructed before SetUp runs.
    AddConnection("conn-1", "http://127.0.0.1:" + std::to_string(remote_.port()), key_);
  }

  // A connection named "Slow" whose token "tok" was encrypted under `key`.
  void AddConnection(const std::string& id, const std::string& url, const std::string& key) {
    metastore::RemoteConnection c;
    c.id = id;
    c.name = "Slow";
    c.url = url;
    // Deps always hands the proxy key_, so a row encrypted under another key is stored normally
    // and fails only when Forward decrypts it.
    c.token_encrypted = *crypto::EncryptSecret(key, "tok");
    c.token_prefix = "tok";
    c.created_at = c.updated_at = "2026-01-01T00:00:00Z";
    OX_ASSERT_OK(repo_->Create(ctx_, c));
  }

  // Whether the request reached the remote, and the answer.
  std::pair<bool, http::ResponseRecorder> Serve(const Proxy& proxy, std::string_view target,
                                                std::string_view selected = "conn-1") {
    // Wrap either calls this handler or forwards, so an untouched flag means Forward took the
    // request. That includes requests it refused itself before contacting the remote.
    bool local = false;
    http::Handler h = proxy.Wrap([&](http::Request&, http::ResponseWriter& w) {
      local = true;
      w.WriteHeader(299);
    });
    // Wrap passes a request without this cookie straight to the local handler, before it looks at
    // the session or the stored connections.
    http::Request req = http::MakeRequest("GET", target, "",
                                          {{"Cookie", "oxvane_remote=" + std::string(selected)}});
    http::ResponseRecorder rec;
    // Runs to the end of the exchange before returning. An http::AbortResponse thrown by Forward
    // passes through Serve to the test, which the stall tests rely on.
    h(req, rec);
    return {!local, std::move(rec)};
  }

  // The given user is returned for whatever request is asked about; nullopt stands for a caller
  // without a session.
  Proxy::Deps Deps(std::optional<metastore::User> user) {
    httpclient::StreamLimits limits;
    // Half a second replaces the default minutes so that a stall ends quickly. The total stays far
    // above both, so a silent remote meets the header or idle limit first.
    limits.header_timeout = std::chrono::milliseconds(500);
    limits.idle_timeout = std::chrono::milliseconds(500);
    limits.total_timeout = std::chrono::seconds(10);
    // The repository is held by reference and the client by raw pointer, so a Proxy built from
    // these must not outlive the fixture.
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
  bool private_allowed_ = true;
  // The lambda captures the fixture, not the flag's value, so a test can flip private_allowed_
  // after the client is built and the next check sees the change.
  webhook::TargetRule rule_{[this] { return private_allowed_; }};
  // Members are initialised in declaration order, so rule_ has to stay above this line.
  std::shared_ptr<httpclient::Client> client_ = NewRemoteClient(rule_);
  testing::ReceivingServer remote_;
};

TEST_F(ProxyTest, OnlySessionAdministratorsAreForwarded) {
  // One fixed answer for all targets, so the outcome of a case depends only on the user and the
  // path.
  remote_.Respond([](const testing::ReceivedRequest&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write("{}");
  });
  metastore::User admin{"u-1", "a@example.com", "", metastore::Role::kAdmin, "", ""};
  metastore::User viewer{"u-2", "v@example.com", "", metastore::Role::kViewer, "", ""};
  struct Case {
    std::string name;
    std::optional<metastore::User> user;
    std::string target;
    bool forwarded;
  };
  // The near misses pin the path rules. For "/api/v1/view-modules/kit.js/x" the exact match with
  // the kit fails, the rest after the prefix is "kit.js/x", and what follows its first slash is
  // not "/frontend/", so it is relayed. "/api/v1/auth/users/u-1" equals the path built from the
  // admin's own ID and stays local, while u-9 does not.
  const std::vector<Case> cases = {
      {"admin", admin, "/api/v1/things", true},
      {"own record", admin, "/api/v1/auth/users/u-1", false},
      {"another record", admin, "/api/v1/auth/users/u-9", true},
      {"viewer", viewer, "/api/v1/things", false},
      {"no session (token callers)", std::nullopt, "/api/v1/things", false},
      {"outside the API", admin, "/healthz", false},
      // Browser code runs on this origin: it always comes from here.
      {"a module's browser file", admin, "/api/v1/modules/m1/frontend/cell.js", false},
      {"a view module's browser file", admin, "/api/v1/view-modules/kanban/frontend/a/b.js", false},
      {"the kit view modules import", admin, "/api/v1/view-modules/kit.js", false},
      {"a view module named like the kit", admin, "/api/v1/view-modules/kit.js/x", true},
      {"a module's answer", admin, "/api/v1/modules/m1", true},
      {"a view module list", admin, "/api/v1/view-modules", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The user is fixed inside Deps, so each case needs a proxy of its own.
    Proxy proxy(Deps(c.user));
    auto [forwarded, rec] = Serve(proxy, c.target);
    EXPECT_EQ(forwarded, c.forwarded);
  }
  // A headless instance serves everything locally.
  headless::State headless(true, "", false);
  Proxy::Deps d = Deps(admin);
  // Active checks this state before the cookie and the session, so the administrator and path
  // relayed in the first case are now served locally. The pointer is borrowed: the state must live
  // as long as the proxy.
  d.headless = &headless;
  EXPECT_FALSE(Serve(Proxy(d), "/api/v1/things").first);
}

TEST_F(ProxyTest, ConnectionsThatCannotBeUsedAnswerOurOwnErrors) {
  const metastore::User admin{"u-1", "a@example.com", "", metastore::Role::kAdmin, "", ""};
  const std::string local = "http://127.0.0.1:" + std::to_string(remote_.port());
  struct Case {
    std::string name;
    std::string url;
    std::string key;  // the token's encryption key
    bool private_allowed;
    std::string code;
    std::string message;  // the start of it
  };
  // The cases fail at successive steps of Forward. The first row is encrypted under 32 'o'
  // characters but read with 32 'k' characters, so decryption fails; the second has a space in its
  // host, so NormalizeURL fails; the last two pass both steps and are refused inside Stream,
  // before any answer head arrives.
  const std::vector<Case> cases = {
      {"token under another key", local, std::string(32, 'o'), true, "remote_token_unreadable",
       "the stored API token of this connection can't be decrypted (was APP_ENCRYPTION_KEY "
       "changed?) -- edit the connection and enter the token again"},
      {"unparseable address", "http://exa mple.com", key_, true, "remote_invalid_url",
       "invalid url: "},
      {"link-local, whatever the setting", "http://169.254.169.254", key_, true,
       "remote_unreachable", "Slow is not reachable: "},
      {"loopback with private targets off", local, key_, false, "remote_unreachable",
       "Slow is not reachable: "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Rows of earlier cases stay stored, so each case needs a fresh ID. The index is part of it:
    // the link-local case is "case-2", which is selected again after the loop, so a case inserted
    // before it would shift that ID.
    const std::string id = "case-" + std::to_string(i);
    AddConnection(id, c.url, c.key);
    private_allowed_ = c.private_allowed;
    Proxy proxy(Deps(admin));
    auto [forwarded, rec] = Serve(proxy, "/api/v1/things", id);
    EXPECT_TRUE(forwarded);
    EXPECT_EQ(rec.code(), 502);
    // Only the start is compared, since for some cases the message goes on with the reason given
    // by the failing step.
    EXPECT_THAT(rec.body(), ::testing::StartsWith(R"({"error":{"code":")" + c.code +
                                                  R"(","message":")" + c.message));
    // Errors written by WriteOwnError end in a newline. Replaced remote answers are written by
    // Forward itself and are compared without one further down.
    EXPECT_TRUE(rec.body().ends_with("\n"));
    EXPECT_EQ(rec.headers().Get("Cache-Control"), "no-store");
    // This header is set only once a remote's answer head has arrived, so its absence marks an
    // error with no remote answer behind it.
    EXPECT_FALSE(rec.headers().Has("X-Oxvane-Remote"));
  }
  // The dial refusals name their reason.
  private_allowed_ = true;
  // With private targets allowed again, the refusal can only come from the link-local rule and not
  // from the setting.
  EXPECT_THAT(Serve(Proxy(Deps(admin)), "/api/v1/things", "case-2").second.body(),
              HasSubstr("link-local"));
  // Two of the cases point at this very server, so an empty list shows they were refused before a
  // request was sent.
  EXPECT_TRUE(remote_.Requests().empty());
}

TEST_F(ProxyTest, OnlyDataKeepsItsTypeEverythingElseIsADownloadThatRunsNothing) {
  const metastore::User admin{"u-1", "a@example.com", "", metastore::Role::kAdmin, "", ""};
  Proxy proxy(Deps(admin));
  struct Case {
    std::string type;         // as the remote sent it ("" sends none)
    std::string disposition;  // as the remote sent it
    std::string relayed_type;
    std::string relayed_disposition;  // "" for none
    bool sandboxed;
  };
  // The type is matched without parameters and in lower case, so "TEXT/HTML" is treated like
  // "text/html", but a listed type is relayed with its charset. For the SVG, "inline" becomes
  // "attachment" and the text after the first semicolon, filename="x.svg", is kept. A bare
  // "inline" has no such text and leaves just "attachment".
  const std::vector<Case> cases = {
      {"application/json", "", "application/json", "", false},
      {"application/json; charset=utf-8", "", "application/json; charset=utf-8", "", false},
      {"text/csv; charset=utf-8", "attachment; filename=\"t.csv\"", "text/csv; charset=utf-8",
       "attachment; filename=\"t.csv\"", false},
      {"image/png", "inline; filename=\"a.png\"", "image/png", "attachment; filename=\"a.png\"",
       true},
      {"application/pdf", "attachment; filename=\"r.pdf\"", "application/pdf",
       "attachment; filename=\"r.pdf\"", true},
      {"text/plain; charset=utf-8", "", "text/plain; charset=utf-8", "attachment", true},
      {"text/html; charset=utf-8", "", "application/octet-stream", "attachment", true},
      {"TEXT/HTML", "inline", "application/octet-stream", "attachment", true},
      {"application/xhtml+xml", "", "application/octet-stream", "attachment", true},
      {"image/svg+xml", "inline; filename=\"x.svg\"", "application/octet-stream",
       "attachment; filename=\"x.svg\"", true},
      {"text/javascript", "", "application/octet-stream", "attachment", true},
      {"application/javascript", "", "application/octet-stream", "attachment", true},
      {"text/css", "", "application/octet-stream", "attachment", true},
      {"text/xml", "", "application/octet-stream", "attachment", true},
      {"", "", "application/octet-stream", "attachment", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    remote_.Respond([&](const testing::ReceivedRequest&, http::ResponseWriter& w) {
      if (!c.type.empty()) w.Header().Set("Content-Type", c.type);
      if (!c.disposition.empty()) w.Header().Set("Content-Disposition", c.disposition);
      // A permissive policy from the remote must not survive: data answers are expected to carry
      // no policy, the others only the sandbox one.
      w.Header().Set("Content-Security-Policy", "default-src *");
      w.WriteHeader(200);
      w.Write("<script>alert(1)</script>");
    });
    auto [forwarded, rec] = Serve(proxy, "/api/v1/scripts/page");
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.body(), "<script>alert(1)</script>");  // the bytes themselves are kept
    // Compares the whole list of values, so a relayed type left standing beside the one set by
    // SetRelayedType would fail here.
    EXPECT_EQ(rec.headers().Values("Content-Type"), std::vector<std::string>{c.relayed_type});
    EXPECT_EQ(rec.headers().Get("Content-Disposition"), c.relayed_disposition);
    EXPECT_EQ(rec.headers().Get("Content-Security-Policy"),
              c.sandboxed ? "default-src 'none'; sandbox" : "");
  }
  // An answer without a body keeps none of it.
  remote_.Respond(
      [](const testing::ReceivedRequest&, http::ResponseWriter& w) { w.WriteHeader(204); });
  auto [forwarded, rec] = Serve(proxy, "/api/v1/things/1");
  EXPECT_EQ(rec.code(), 204);
  // Forward skips SetRelayedType for a 204. Without that exception the missing type would count as
  // unknown and add both a type and "attachment".
  EXPECT_FALSE(rec.headers().Has("Content-Disposition"));
  EXPECT_FALSE(rec.headers().Has("Content-Type"));
}

// Of a remote's answer headers only those that describe its content (and
// what the API's answers need) reach the browser: nothing that would act on
// this origin, such as a service worker's scope or a reload elsewhere.
TEST_F(ProxyTest, OnlyHeadersOfTheContentAreRelayed) {
  const metastore::User admin{"u-1", "a@example.com", "", metastore::Role::kAdmin, "", ""};
  Proxy proxy(Deps(admin));
  struct Case {
    std::string name, value;
    bool relayed;
    int status = 200;
  };
  // Location appears twice because its relaying depends on the status: kept on a 302, dropped on a
  // 200. An "X-" prefix alone is not enough either: X-Total-Count passes, X-Frame-Options and
  // X-Accel-Redirect do not.
  const std::vector<Case> cases = {
      {"ETag", "\"v1\"", true},
      {"Last-Modified", "Wed, 16 Dec 2026 10:00:00 GMT", true},
      {"Vary", "Accept", true},
      {"X-Total-Count", "7", true},
      {"Content-Range", "bytes 0-1/4", true, 206},
      {"Accept-Ranges", "bytes", true},
      {"Retry-After", "3", true, 503},
      {"Location", "/api/v1/things/2", true, 302},
      {"Location", "/api/v1/things/2", false},
      {"Service-Worker-Allowed", "/", false},
      {"Refresh", "0; url=https://evil.example", false},
      {"Link", "</sw.js>; rel=serviceworker", false},
      {"Set-Cookie", "oxvane_session=stolen", false},
      {"Clear-Site-Data", "\"*\"", false},
      {"Access-Control-Allow-Origin", "*", false},
      {"Cross-Origin-Resource-Policy", "cross-origin", false},
      {"X-Frame-Options", "ALLOWALL", false},
      {"X-Accel-Redirect", "/internal", false},
      {"Report-To", "{}", false},
  };
  for (const Case& c : cases) {
    // The status tells the two Location cases apart in a failure message.
    SCOPED_TRACE(c.name + " " + std::to_string(c.status));
    remote_.Respond([&](const testing::ReceivedRequest&, http::ResponseWriter& w) {
      // JSON keeps the answer on the data path, so no download headers are added and only the
      // header under test varies.
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set(c.name, c.value);
      w.WriteHeader(c.status);
      w.Write("{}");
    });
    auto [forwarded, rec] = Serve(proxy, "/api/v1/things/1");
    ASSERT_TRUE(forwarded);
    // The remote's status comes through unchanged; the 302 in particular is handed on, not
    // followed.
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.headers().Has(c.name), c.relayed);
    if (c.relayed) {
      EXPECT_EQ(rec.headers().Get(c.name), c.value);
    }
  }
}

TEST_F(ProxyTest, RemoteErrorsAreReplacedByCatalogueAnswers) {
  Proxy proxy(Deps(metastore::User{"u-1", "a@example.com", "", metastore::Role::kAdmin, "", ""}));
  remote_.Respond([](const testing::ReceivedRequest& r, http::ResponseWriter& w) {
    // The type matters for the 404: with "application/json" it would count as the remote's own
    // answer and be relayed. A 401 is replaced whatever its type.
    w.Header().Set("Content-Type", "text/html");
    // Content-Encoding is on the relayed list and is already copied when the answer gets replaced.
    // Forward has to delete it again, or a browser would try to unzip plain JSON.
    w.Header().Set("Content-Encoding", "gzip");
    w.WriteHeader(r.target.find("/gone") != std::string::npos ? 404 : 401);
    w.Write("<p>no</p>");
  });
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The 401 turns into a 502, as it concerns the stored token and not the caller's session; the
  // 404 keeps its status. The last literal uses the delimiter x because its text contains a
  // closing parenthesis followed by a quote, which would end a plain raw string early.
  const std::vector<Case> cases = {
      {"/api/v1/things", 502,
       R"({"error":{"code":"remote_auth_failed","message":"Slow no longer accepts the stored API )"
       R"(token -- edit the connection in Settings → Remote instances"}})"},
      {"/api/v1/gone", 404,
       R"({"error":{"code":"remote_route_unknown","message":"Slow does not know this function )"
       R"x(yet -- update it to the same version as this app (1.2.1)"}})x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto [forwarded, rec] = Serve(proxy, c.target);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
    EXPECT_EQ(rec.headers().Get("Content-Type"), "application/json");
    // The length is that of the replacement. The remote's own 9 bytes are drained and never
    // written.
    EXPECT_EQ(rec.headers().Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_FALSE(rec.headers().Has("Content-Encoding"));
    // Type and disposition are set only for answers that are passed on, so a replaced one is no
    // download.
    EXPECT_FALSE(rec.headers().Has("Content-Disposition"));
    // Set before the answer is judged, so a replaced answer still names the connection, unlike the
    // errors raised before a remote answers.
    EXPECT_EQ(rec.headers().Get("X-Oxvane-Remote"), "Slow");
  }
}

TEST_F(ProxyTest, ARemotesPagesAndScriptsRunNothingOnOurOrigin) {
  const char* env = std::getenv("CHROME_EXECUTABLE");
  // An empty variable counts as unset and falls back to the usual path; without an executable
  // there the test is skipped, not failed.
  const std::string chromium = env != nullptr && *env != '\0' ? env : "/usr/bin/chromium";
  if (::access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium at " << chromium;
  cdp::Browser::Options o;
  o.launch.executable = chromium;
  o.launch.args = cdp::HeadlessSwitches();
  cdp::Browser browser(o);
  Proxy proxy(Deps(metastore::User{"u-1", "a@example.com", "", metastore::Role::kAdmin, "", ""}));

  // Each writes its mark into the document it runs in when its script runs;
  // the printed page shows it (frames included).
  constexpr std::string_view kMark = "SCRIPT-RAN";
  struct Case {
    std::string name;
    std::string type;
    std::string body;
    std::string page;  // how our page (on the local origin) takes it in
  };
  // The host is never contacted: the intercept below answers this exact URL itself.
  const std::string frame =
      "<iframe src='http://app.test/api/v1/scripts/x' width='600' height='300'></iframe>";
  // The HTML and SVG scripts mark their own document inside the frame, the plain script marks the
  // embedding page. The SVG text is placed at 10, 50 so that it lies within the 600 by 300 frame
  // and gets printed.
  const std::vector<Case> cases = {
      {"an HTML page", "text/html",
       "<html><body><script>document.body.append('" + std::string(kMark) +
           "')</script></body></html>",
       frame},
      {"an SVG image", "image/svg+xml",
       "<svg xmlns='http://www.w3.org/2000/svg' width='600' height='300'><script>"
       "const t = document.createElementNS('http://www.w3.org/2000/svg', 'text');"
       "t.setAttribute('x', '10'); t.setAttribute('y', '50'); t.textContent = '" +
           std::string(kMark) + "'; document.documentElement.append(t);</script></svg>",
       frame},
      {"a script", "text/javascript", "document.body.append('" + std::string(kMark) + "');",
       "<script src='http://app.test/api/v1/scripts/x'></script>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote_.Respond([&](const testing::ReceivedRequest&, http::ResponseWriter& w) {
      w.Header().Set("Content-Type", c.type);
      w.WriteHeader(200);
      w.Write(c.body);
    });
    // Fetched through the proxy once; the recorded headers and body are then replayed to the
    // browser.
    auto [forwarded, relayed] = Serve(proxy, "/api/v1/scripts/x");
    ASSERT_TRUE(forwarded);
    // The direct pass is the control: it shows that the script does run when served as sent, so a
    // missing mark in the second pass is due to the relayed headers and not to a page that never
    // worked.
    for (bool through_proxy : {false, true}) {
      SCOPED_TRACE(through_proxy ? "through the proxy" : "as the remote sent it");
      cdp::RenderRequest req;
      req.html = "<html><body><p>page</p>" + c.page + "</body></html>";
      req.intercept = [&](const Context&, const cdp::PausedRequest& r) {
        if (r.url != "http://app.test/api/v1/scripts/x") return cdp::Decision::Fail("Failed");
        cdp::Decision d;
        d.kind = cdp::Decision::Kind::kFulfill;
        // The local security headers stand on every answer of ours.
        d.headers = {{"X-Content-Type-Options", "nosniff"}};
        if (through_proxy) {
          for (const auto& [k, v] : relayed.headers().fields()) d.headers.emplace_back(k, v);
          d.body = relayed.body();
        } else {
          d.headers.emplace_back("Content-Type", c.type);
          d.body = c.body;
        }
        return d;
      };
      Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
      Result<std::string> pdf = browser.Render(ctx, req);
      ASSERT_TRUE(pdf.ok()) << pdf.status().message();
      const std::string text = testing::ReadPdfText(*pdf).text;
      // Guards the next check: a blank print would lack the mark too and pass for a blocked
      // script.
      ASSERT_THAT(text, HasSubstr("page"));
      EXPECT_EQ(text.find(kMark) != std::string::npos, !through_proxy) << text;
    }
  }
}

TEST_F(ProxyTest, StalledRemotesAreCutOffByTheLimits) {
  Proxy proxy(Deps(metastore::User{"u-1", "a@example.com", "", metastore::Role::kAdmin, "", ""}));
  // No headers at all: a 502 of our own.
  remote_.Respond([](const testing::ReceivedRequest&, http::ResponseWriter& w) {
    // Far beyond the 500 ms header limit. The 2 s bound below therefore holds only if the client
    // gives up without waiting for this answer.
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
    // Pushes the head and the first bytes out before the pause, so the proxy has already started
    // its own answer and can no longer switch to an error body.
    w.Flush();
    std::this_thread::sleep_for(std::chrono::seconds(3));
  });
  start = std::chrono::steady_clock::now();
  // The exception breaks the transfer off; a normal return would make "partial" look like the
  // complete body.
  EXPECT_THROW(Serve(proxy, "/api/v1/things"), http::AbortResponse);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // A remote that never stalls long enough for the idle limit but never ends
  // either: the overall limit ends the exchange.
  Proxy::Deps d =
      Deps(metastore::User{"u-1", "a@example.com", "", metastore::Role::kAdmin, "", ""});
  // Only the total is lowered; the idle limit stays at 500 ms.
  d.limits.total_timeout = std::chrono::milliseconds(800);
  Proxy bounded(d);
  remote_.Respond([](const testing::ReceivedRequest&, http::ResponseWriter& w) {
    w.WriteHeader(200);
    // 25 writes 100 ms apart last about 2.5 s. No gap comes near the idle limit, so only the 800
    // ms total can end the exchange, after roughly eight bytes.
    for (int i = 0; i < 25; ++i) {
      w.Write("x");
      w.Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  start = std::chrono::steady_clock::now();
  EXPECT_THROW(Serve(bounded, "/api/v1/things"), http::AbortResponse);
  // Leaves a second of slack over the 800 ms limit while staying below the 2.5 s the remote would
  // need to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));
}

}  // namespace
}  // namespace oxvane::remote
