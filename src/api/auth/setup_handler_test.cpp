/*
 * Drives first-run setup and its status answer through the routes of the shared test server,
 * except for one test that builds the handler itself. Tests set the fixture's installer_ to decide
 * what is available and what fails, and read its counters to see what was called. Counting the
 * users table shows whether a refused request stored anything. Beyond the plain success, the tests
 * cover the order of the checks, failures after the account exists, concurrent setups, and the
 * limiter and headless guard in front.
 */
#include <thread>

#include "lib/base/log.h"
#include "lib/http/testing.h"
#include "testing/api_test_server.h"

namespace oxvane::handlers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

// Passes every check of the request itself, so a refusal of this body has to come from the state
// of the instance or a guard in front.
constexpr const char* kGoodSetup = R"({"username":"root@example.com","password":"long enough pw"})";

class SetupTest : public AuthServerTest {
 protected:
  // The answer as sent, keys in their declared order.
  std::string StatusJSON() {
    std::string raw = Call("GET", "/auth/setup-status").raw.body;
    // The answer ends with a newline, dropped here so that expectations can be plain JSON. The
    // empty test is needed because back() on an empty string is undefined.
    if (!raw.empty() && raw.back() == '\n') raw.pop_back();
    return raw;
  }
};

TEST_F(SetupTest, StatusReportsWhatCanBeInstalled) {
  EXPECT_EQ(StatusJSON(), R"({"needs_setup":true,"manual_available":true,"demo_available":true})");
  installer_.manual_available = false;
  EXPECT_EQ(StatusJSON(), R"({"needs_setup":true,"manual_available":false,"demo_available":true})");
  // A viewer is enough to end the first-run state, as users of every role are counted.
  // demo_available turns false although the installer still offers the demo.
  AddUser("someone@example.com", "viewer");
  EXPECT_EQ(StatusJSON(),
            R"({"needs_setup":false,"manual_available":false,"demo_available":false})");
}

TEST_F(SetupTest, StatusWithoutAnInstallerOffersNothing) {
  // Built by hand to get a null installer. The values follow the order of Deps: settings, users,
  // sessions, proxy trust, installer.
  SetupHandler bare({store_, *users_, *sessions_, false, nullptr});
  http::ResponseRecorder w;
  http::Request req = http::MakeRequest("GET", "/api/v1/auth/setup-status");
  RunRoute(bare, &SetupHandler::SetupStatus, req, w);
  // Read from the recorder and not through StatusJSON, so the closing newline is still there.
  EXPECT_EQ(w.body(), R"({"needs_setup":true,"manual_available":false,"demo_available":false})"
                      "\n");
}

// Follows one setup from the answer to the stored user and on to the session, then shows that a
// second attempt is refused.
TEST_F(SetupTest, FirstSetupCreatesTheAdministratorAndSignsIn) {
  ServerAnswer a = Call("POST", "/auth/setup",
                        R"({"username":"  root@Example.com ","password":"long enough pw"})");
  ASSERT_EQ(a.status, 201) << a.raw.body;
  // ElementsAre also fixes the order: the keys of the UserAnswer base come first, then the two
  // that SetupAnswer adds.
  EXPECT_THAT(a.Keys(), ElementsAre("id", "email", "role", "created_at", "version",
                                    "manual_installed", "demo_installed"));
  EXPECT_EQ(a.Text("email"), "  root@Example.com ");  // exactly as given
  EXPECT_EQ(a.Text("role"), "admin");
  EXPECT_TRUE(a.body.at("manual_installed").as_bool());
  EXPECT_FALSE(a.body.at("demo_installed").as_bool());
  // The body names neither "manual" nor "demo", so the defaults apply: the handbook is installed
  // once, no skip is recorded and no demo is installed.
  EXPECT_EQ(installer_.manual_calls.load(), 1);
  EXPECT_EQ(installer_.skip_calls.load(), 0);
  EXPECT_EQ(installer_.demo_calls.load(), 0);

  std::optional<metastore::User> stored = Must(users_->GetByID(ctx_, a.Text("id")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->created_at, a.Text("created_at"));
  EXPECT_TRUE(auth::VerifyPassword(stored->password_hash, "long enough pw"));

  std::string session = a.SessionToken();
  ASSERT_EQ(session.size(), 43u);
  // The cookie is the only credential sent, so a matching id proves that the session belongs to
  // the new account.
  EXPECT_EQ(Call("GET", "/auth/me", {}, As::Cookie(session)).Text("id"), a.Text("id"));

  // Setup happens once.
  ServerAnswer again = Call("POST", "/auth/setup", kGoodSetup);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Code(), "already_initialized");
  EXPECT_EQ(again.Message(), "an admin user already exists");
  EXPECT_EQ(StatusJSON(),
            R"({"needs_setup":false,"manual_available":false,"demo_available":false})");
  EXPECT_EQ(Count("users"), 1);
}

TEST_F(SetupTest, HandbookAndDemoChoices) {
  struct Case {
    std::string name;
    bool manual_available;
    std::string body;  // without the credentials
    int status;
    std::string code;
    bool manual_installed;
    bool demo_installed;
    // How often the case must record the handbook as skipped; a refused request records nothing.
    int skip_calls;
  };
  // The last two cases differ only in whether "manual" was sent. With the key missing, the default
  // wish is dropped, setup succeeds and one skip is recorded; with an explicit true the request is
  // refused and no user is stored.
  const std::vector<Case> cases = {
      {"declined handbook", true, R"("manual":false)", 201, "", false, false, 1},
      {"null means wanted", true, R"("manual":null)", 201, "", true, false, 0},
      {"handbook and demo", true, R"("manual":true,"demo":true)", 201, "", true, true, 0},
      {"no handbook in build, key missing", false, R"("demo":false)", 201, "", false, false, 1},
      {"no handbook in build, asked for", false, R"("manual":true)", 400, "manual_unavailable",
       false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setup succeeds only on an empty users table, so the account of the previous case has to go
    // first.
    Exec("DELETE FROM users");
    installer_.manual_available = c.manual_available;
    installer_.skip_calls = 0;
    ServerAnswer a =
        Call("POST", "/auth/setup",
             R"({"username":"root@example.com","password":"long enough pw",)" + c.body + "}");
    ASSERT_EQ(a.status, c.status) << a.raw.body;
    EXPECT_EQ(installer_.skip_calls.load(), c.skip_calls);
    // An error answer has no installed flags, so the loop moves on before reading them.
    if (c.status != 201) {
      EXPECT_EQ(a.Code(), c.code);
      EXPECT_EQ(a.Message(), "the built-in handbook is not available in this build");
      EXPECT_EQ(Count("users"), 0);
      continue;
    }
    EXPECT_EQ(a.body.at("manual_installed").as_bool(), c.manual_installed);
    EXPECT_EQ(a.body.at("demo_installed").as_bool(), c.demo_installed);
  }
  // One case asks for the demo, so this address shows that the installer was given the
  // administrator created by that request.
  EXPECT_EQ(installer_.demo_admin_email, "root@example.com");
}

TEST_F(SetupTest, FailureTable) {
  const std::string invalid = "request body is not valid JSON";
  installer_.demo_available = false;
  // The text `null` is valid JSON without any fields, which is why it is refused for missing
  // credentials and not as an invalid body.
  const std::vector<BodyCase> cases = {
      {"empty body", "", 400, "invalid_body", invalid},
      {"malformed", "{", 400, "invalid_body", invalid},
      {"demo of wrong type", R"({"username":"a","password":"long enough pw","demo":"yes"})", 400,
       "invalid_body", invalid},
      {"null", "null", 400, "missing_field", "username and password are required"},
      {"no password", R"({"username":"a"})", 400, "missing_field",
       "username and password are required"},
      {"short password", R"({"username":"a","password":"short"})", 400, "password_too_short",
       "the password must be at least 10 characters long"},
      {"demo unavailable", R"({"username":"a","password":"long enough pw","demo":true})", 400,
       "demo_unavailable",
       "the demo data cannot be installed on this instance (view modules missing)"},
  };
  auto run = [&] {
    for (const BodyCase& c : cases) {
      SCOPED_TRACE(c.name);
      ServerAnswer a = Call("POST", "/auth/setup", c.body);
      ExpectError(a, c.status, c.code, c.message);
      // A refused setup must not sign anyone in.
      EXPECT_TRUE(a.Cookies().empty());
    }
  };
  run();
  EXPECT_EQ(Count("users"), 0);
  // On an instance that is set up, the checks of the request still come first.
  AddUser("someone@example.com", "admin");
  // The same answers are expected again. If the users were counted before the body was checked,
  // every row would turn into a 409 `already_initialized`.
  run();
}

TEST_F(SetupTest, InstallFailuresLeaveTheAdministratorSignedIn) {
  installer_.manual_result = Status::Error("handbook broke");
  installer_.demo_result = Status::Error("demo broke");
  std::vector<std::string> lines;
  log::SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  ServerAnswer a =
      Call("POST", "/auth/setup",
           R"({"username":"root@example.com","password":"long enough pw","demo":true})");
  // The sink refers to the local `lines`, so it is removed before the test can end. The lines
  // collected so far stay available for the checks below.
  log::SetSinkForTesting({});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Code(), "manual_install_failed");
  // The caller is an administrator by now, so the detail is not scrubbed.
  EXPECT_EQ(a.Message(),
            "the account was created, but installing the handbook failed: handbook broke; "
            "installing the demo data failed too: demo broke");
  EXPECT_THAT(lines, ::testing::Contains("setup: installing the handbook failed: handbook broke"));
  EXPECT_THAT(lines, ::testing::Contains("setup: installing the demo data failed: demo broke"));
  // The session comes from the 500 answer itself, which shows that the cookie was sent along with
  // the error.
  ServerAnswer me = Call("GET", "/auth/me", {}, As::Cookie(a.SessionToken()));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.Text("email"), "root@example.com");

  // Only the demo failing.
  Exec("DELETE FROM users");
  // demo_result still holds its error, so now only the demo fails and the message has no "failed
  // too" part.
  installer_.manual_result = oxvane::Status();
  ServerAnswer demo =
      Call("POST", "/auth/setup",
           R"({"username":"root@example.com","password":"long enough pw","demo":true})");
  EXPECT_EQ(demo.status, 500);
  EXPECT_EQ(demo.Code(), "demo_install_failed");
  EXPECT_EQ(demo.Message(),
            "the account was created, but installing the demo data failed: demo broke");
}

TEST_F(SetupTest, PasswordBcryptCannotTakeIsRefusedBeforeAnythingIsStored) {
  // The 100 bytes pass the minimum of 10 characters but exceed the 72 bytes that bcrypt takes. The
  // refusal is a 400 about the field, not a hashing failure.
  ServerAnswer a =
      Call("POST", "/auth/setup",
           R"({"username":"root@example.com","password":")" + std::string(100, 'p') + "\"}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Code(), "invalid_field");
  EXPECT_EQ(a.Message(), "the password must not be longer than 72 bytes (it has 100)");
  EXPECT_EQ(Count("users"), 0);
}

TEST_F(SetupTest, ConcurrentSetupsCreateOneAdministrator) {
  // Keeps the winning setup busy installing while the others arrive, so that they have to wait for
  // the lock.
  installer_.install_delay = std::chrono::milliseconds(150);
  constexpr int kCalls = 4;
  std::vector<ServerAnswer> answers(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes only its
    // own element of the presized vector, so the answers need no lock. The addresses run from
    // root0 to root3, so a refusal cannot come from a duplicate address.
    threads.emplace_back([&, i] {
      answers[i] = Call("POST", "/auth/setup",
                        R"({"username":"root)" + std::to_string(i) +
                            R"(@example.com","password":"long enough pw"})");
    });
  }
  for (std::thread& t : threads) t.join();
  int created = 0, refused = 0;
  for (const ServerAnswer& a : answers) {
    if (a.status == 201) ++created;
    if (a.status == 409 && a.Code() == "already_initialized") ++refused;
  }
  EXPECT_EQ(created, 1);
  // One created and three refused account for all four calls, so any other kind of answer fails
  // the test.
  EXPECT_EQ(refused, kCalls - 1);
  EXPECT_EQ(Count("users"), 1);
  EXPECT_EQ(installer_.manual_calls.load(), 1);
}

TEST_F(SetupTest, SetupSharesTheSignInLimiter) {
  // With a limit of 3, the login, the setup and the second login below use up the allowance
  // although each of them fails. The fourth request is then refused despite its valid body.
  UpdateSettings([](security::Settings& s) { s.login_rate_limit = 3; });
  EXPECT_EQ(Call("POST", "/auth/login", R"({"email":"x","password":"y"})").status, 401);
  EXPECT_EQ(Call("POST", "/auth/setup", R"({"username":"a","password":"short"})").status, 400);
  EXPECT_EQ(Call("POST", "/auth/login", "{}").status, 400);
  ServerAnswer limited = Call("POST", "/auth/setup", kGoodSetup);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Code(), "rate_limited");
  EXPECT_EQ(Count("users"), 0);
}

TEST_F(SetupTest, HeadlessRefusesBothEndpoints) {
  // Switched on while the server is running, and expected to take effect on the next request.
  headless_->SetRuntimeDisabled(true);
  EXPECT_EQ(Call("GET", "/auth/setup-status").Code(), "headless");
  ServerAnswer a = Call("POST", "/auth/setup", kGoodSetup);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.Code(), "headless");
  EXPECT_EQ(Count("users"), 0);
}

}  // namespace
}  // namespace oxvane::handlers
