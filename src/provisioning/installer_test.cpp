/*
 * Drives the real Installer with either the built-in seeder or a scripted one, checking what it
 * logs, which errors it passes on and which API tokens remain. The scripted seeder captures the
 * fixture and reads script_ when it is called, so a test may change the script after the installer
 * is built. MakeDemoInstaller builds a router but does not hand it over, so a test that wants the
 * demo must call SetHandler after each rebuild.
 */
#include "provisioning/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "auth/middleware.h"
#include "lib/json/json.h"
#include "security/middleware.h"
#include "testing/provisioning_fixture.h"

namespace oxvane::provisioning {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The cases pin the rules of the format: below a second the unit is ms, trailing zeros of the
// fraction are dropped (3200 gives 3.2s), and once a larger unit appears the smaller ones are
// printed even when zero (60000 gives 1m0s). 3723004 splits into 3600000 + 120000 + 3004, hence
// 1h2m3.004s.
TEST(FormatElapsed, PrintsLikeADuration) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"},         {1, "1ms"},       {850, "850ms"},      {999, "999ms"},
      {1000, "1s"},      {3204, "3.204s"}, {3200, "3.2s"},      {59999, "59.999s"},
      {62500, "1m2.5s"}, {60000, "1m0s"},  {3600000, "1h0m0s"}, {3723004, "1h2m3.004s"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(FormatElapsed(milliseconds(ms)), want) << ms;
}

// Uses the built-in seeder against a handler that refuses everything. The single entry in seen
// shows that the first failed request aborts the run, and that the token travels as a bearer
// header.
TEST(RunDemoSeeder, RunsTheSeederOverTheHandlerWithTheToken) {
  std::vector<std::string> seen;
  http::Handler refuse = [&](http::Request& req, http::ResponseWriter& w) {
    seen.push_back(req.method + " " + req.path + " " + req.headers.Get("Authorization"));
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(500);
    w.Write(R"({"error":{"code":"internal_error","message":"down"}})");
  };
  // Starts non-empty so that the final comparison proves the seeder appends to the report and does
  // not overwrite it.
  std::string report = "before\n";
  DemoOutcome out = RunDemoSeeder(Context::Background(), refuse, "tok", &report);
  EXPECT_EQ(out.status.message(),
            R"(GET /api/v1/datasources -> HTTP 500: {"error":{"code":"internal_error",)"
            R"("message":"down"}})");
  EXPECT_THAT(seen, ElementsAre("GET /api/v1/datasources Bearer tok"));
  EXPECT_EQ(report, "before\n\n== Datenquelle\n");
  EXPECT_EQ(out.created, 0);
  EXPECT_THAT(out.problems, IsEmpty());
}

class InstallerTest : public ProvisioningTest {
 protected:
  // What the fake seeder saw and what it answers.
  struct SeedScript {
    DemoOutcome outcome;
    std::string report = "\n== Datenquelle\n";
    bool throws = false;
    // Run inside the seeder, with the in-process API and the token.
    std::function<void(http::Handler&, const std::string&)> during;
  };

  // The order inside matters: the hook runs while the token is still valid, and the report is
  // appended before a possible throw, so a run that fails has still reported something.
  DemoSeeder Seeder() {
    return
        [this](const Context&, http::Handler api, const std::string& token, std::string* report) {
          ++seed_calls_;
          seen_token_ = token;
          if (script_.during) script_.during(api, token);
          *report += script_.report;
          if (script_.throws) throw std::runtime_error("seeder bug");
          return script_.outcome;
        };
  }

  // The installer keeps only a bare pointer to the registry, so modules_ owns it for as long as
  // the installer may ask it.
  void MakeDemoInstaller(const std::vector<std::string>& types = kAllSix) {
    modules_ = std::make_unique<FakeViewModules>(types);
    MakeServices(full_handbook_, Seeder(), modules_.get());
    // Must follow MakeServices, because the wrapper takes the address of the settings in api_ and
    // the routes come from the same object.
    router_ = security::ScrubErrors(&api_->settings, api_->Router());
  }

  std::vector<metastore::APIToken> TokensOf(const metastore::User& u) {
    return metastore::Must(api_->tokens.ListForUser(ctx_, u.id));
  }

  std::vector<std::string> TokenNames(const metastore::User& u) {
    std::vector<std::string> names;
    for (const auto& t : TokensOf(u)) names.push_back(t.name);
    return names;
  }

  std::unique_ptr<FakeViewModules> modules_;
  http::Handler router_;
  SeedScript script_;
  int seed_calls_ = 0;
  // The plain token of the latest run. Its hash lets a test look the token up in the store after
  // the run has ended.
  std::string seen_token_;
};

TEST_F(InstallerTest, DemoIsAvailableWithTheRouterAndAllSixViewModules) {
  MakeDemoInstaller();
  EXPECT_FALSE(installer_->DemoAvailable()) << "no handler yet";
  installer_->SetHandler(router_);
  EXPECT_TRUE(installer_->DemoAvailable());
  // Takes out one type per round, so a check that overlooked any single type would fail here. Each
  // round has a new installer, and without setting the handler again the answer would be false for
  // the wrong reason.
  for (size_t missing = 0; missing < kAllSix.size(); ++missing) {
    std::vector<std::string> five = kAllSix;
    five.erase(five.begin() + static_cast<long>(missing));
    MakeDemoInstaller(five);
    installer_->SetHandler(router_);
    EXPECT_FALSE(installer_->DemoAvailable()) << kAllSix[missing] << " missing";
  }
  // The handler is set here, which leaves the null registry as the only reason for the refusal.
  MakeServices(full_handbook_, Seeder(), nullptr);
  installer_->SetHandler(router_);
  EXPECT_FALSE(installer_->DemoAvailable()) << "no registry";
}

TEST_F(InstallerTest, DemoBeforeTheRouterIsWiredCreatesNoToken) {
  MakeDemoInstaller();
  auto [admin, token] = Admin();
  Status st = installer_->InstallDemo(ctx_, admin);
  EXPECT_EQ(st.message(), "demo data not available: API router not wired");
  // Only the token from Admin() is listed: the missing handler is noticed before a temporary token
  // is created.
  EXPECT_THAT(TokenNames(admin), ElementsAre("test"));
  EXPECT_EQ(seed_calls_, 0);
}

TEST_F(InstallerTest, DemoRunsAsTheAdministratorThroughTheInProcessAPI) {
  MakeDemoInstaller();
  installer_->SetHandler(router_);
  auto [admin, own_token] = Admin();
  std::string me;
  std::optional<metastore::APIToken> during_run;
  script_.during = [&](http::Handler& api, const std::string& token) {
    http::ResponseRecorder rec = Serve(api, "GET", "/api/v1/auth/me", "", token);
    me = rec.body();
    http::ResponseRecorder created = Serve(api, "POST", "/api/v1/datasources/sqlite",
                                           R"({"name":"Demo","filename":"oxvane-demo.db"})", token);
    EXPECT_EQ(created.code(), 201) << created.body();
    // The lookup has to happen inside the run, since the row is gone once InstallDemo returns. The
    // copy is examined afterwards.
    during_run = metastore::Must(api_->tokens.GetByTokenHash(ctx_, auth::HashToken(token)));
  };
  // Scripted figures, deliberately different from the one data source the hook really creates: the
  // log line must take its count from the outcome, and 1500 ms must appear as 1.5s.
  script_.outcome.created = 3;
  script_.outcome.elapsed = std::chrono::milliseconds(1500);
  // Problems do not make the installation fail. With an OK status each one becomes its own log
  // line, after the summary and in the given order.
  script_.outcome.problems = {"ERWARTET: a", "FEHLER: b"};

  CapturedLog log;
  OX_ASSERT_OK(installer_->InstallDemo(ctx_, admin));
  EXPECT_THAT(me, HasSubstr(admin.email));
  ASSERT_EQ(DataSources().size(), 1u);
  EXPECT_EQ(DataSources()[0].name, "Demo");
  EXPECT_THAT(log.With("setup: "),
              ElementsAre("setup: demo data installed (3 objects in 1.5s)",
                          "setup: demo seed: ERWARTET: a", "setup: demo seed: FEHLER: b"));

  // The temporary token was the administrator's, named as such, and is gone;
  // the administrator's own token stays.
  ASSERT_TRUE(during_run.has_value());
  EXPECT_EQ(during_run->name, "Demo installation (temporary)");
  EXPECT_EQ(during_run->user_id, admin.id);
  EXPECT_TRUE(ParseRFC3339(during_run->created_at).has_value());
  EXPECT_THAT(TokenNames(admin), ElementsAre("test"));
  EXPECT_NE(seen_token_, own_token);
}

TEST_F(InstallerTest, EveryWayOutDeletesTheTemporaryToken) {
  MakeDemoInstaller();
  installer_->SetHandler(router_);
  auto [admin, own_token] = Admin();

  // An aborted run: its error unchanged, its report logged.
  script_.outcome.status = Status::Error("GET /api/v1/datasources -> HTTP 500: boom");
  script_.report = "\n== Datenquelle\n  Datenquelle      angelegt     Demo\n";
  {
    CapturedLog log;
    Status st = installer_->InstallDemo(ctx_, admin);
    EXPECT_EQ(st.message(), "GET /api/v1/datasources -> HTTP 500: boom");
    std::vector<std::string> lines = log.With("setup: demo seed log:");
    // The report spans several lines but is logged as one entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("angelegt     Demo"));
    EXPECT_THAT(log.With("setup: demo data installed"), IsEmpty());
  }
  EXPECT_THAT(TokenNames(admin), ElementsAre("test"));

  // A run that unwinds through the installer.
  script_ = SeedScript{};
  script_.throws = true;
  // The exception reaches the caller and is not turned into a Status, so the token has to be
  // deleted while the stack unwinds.
  EXPECT_THROW((void)installer_->InstallDemo(ctx_, admin), std::runtime_error);
  EXPECT_THAT(TokenNames(admin), ElementsAre("test"));

  // A cancelled caller: the deletion still runs.
  script_ = SeedScript{};
  Context cancelled = Context::Background().WithCancel();
  // Cancels from inside the seeder, when the token already exists. The installer therefore has to
  // delete it although the caller's context is cancelled by then. The returned status is not part
  // of this test.
  script_.during = [&](http::Handler&, const std::string&) { cancelled.Cancel(); };
  (void)installer_->InstallDemo(cancelled, admin);
  EXPECT_THAT(TokenNames(admin), ElementsAre("test"));
}

TEST_F(InstallerTest, AFailedDeletionIsRetriedAndTheNextStartDeletesTheToken) {
  MakeDemoInstaller();
  installer_->SetHandler(router_);
  auto [admin, own_token] = Admin();

  // The token table is out of reach when the run ends and back before the
  // first retry.
  script_.during = [&](http::Handler&, const std::string&) {
    // Renamed during the run and not before, because the token must first be created in this
    // table. The rename keeps its rows.
    Exec("ALTER TABLE api_tokens RENAME TO api_tokens_away");
  };
  std::vector<std::chrono::milliseconds> pauses;
  installer_.reset();
  // Built by hand to replace the waiting. The retry pauses keep their defaults of 100 ms and 500
  // ms, but no real time passes.
  installer_ = std::make_unique<Installer>(Installer::Deps{
      .manual = Deps(),
      .tokens = api_->tokens,
      .view_modules = modules_.get(),
      .handbook = Handbook(full_handbook_),
      .seed = Seeder(),
      .sleep =
          [&](std::chrono::milliseconds d) {
            pauses.push_back(d);
            // The first pause lies between the first failed attempt and the second, so restoring
            // the table here lets the second attempt succeed.
            if (pauses.size() == 1) Exec("ALTER TABLE api_tokens_away RENAME TO api_tokens");
          },
  });
  installer_->SetHandler(router_);
  {
    CapturedLog log;
    OX_ASSERT_OK(installer_->InstallDemo(ctx_, admin));
    // A deletion that succeeds on a retry leaves no failure line in the log.
    EXPECT_THAT(log.With("setup: could not delete"), IsEmpty());
  }
  EXPECT_EQ(pauses.size(), 1u);
  EXPECT_THAT(TokenNames(admin), ElementsAre("test"));

  // Every attempt fails: logged, the installation still succeeds, and the
  // token left behind is deleted at the next start.
  pauses.clear();
  script_.during = [&](http::Handler&, const std::string&) {
    Exec("ALTER TABLE api_tokens RENAME TO api_tokens_away");
  };
  installer_.reset();
  installer_ = std::make_unique<Installer>(Installer::Deps{
      .manual = Deps(),
      .tokens = api_->tokens,
      .view_modules = modules_.get(),
      .handbook = Handbook(full_handbook_),
      .seed = Seeder(),
      .sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); },
  });
  installer_->SetHandler(router_);
  {
    CapturedLog log;
    OX_ASSERT_OK(installer_->InstallDemo(ctx_, admin));
    std::vector<std::string> lines = log.With("setup: could not delete the temporary demo token: ");
    // One line for the whole series of failed attempts, not one per attempt.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("delete api token: "));
  }
  // Two pauses mean three attempts: one at once, one after 100 ms and one after 500 ms.
  EXPECT_THAT(pauses, ElementsAre(std::chrono::milliseconds(100), std::chrono::milliseconds(500)));
  Exec("ALTER TABLE api_tokens_away RENAME TO api_tokens");
  // The token left behind still resolves by its hash, so it would go on authenticating until it is
  // deleted.
  ASSERT_TRUE(
      metastore::Must(api_->tokens.GetByTokenHash(ctx_, auth::HashToken(seen_token_))).has_value());
  EXPECT_THAT(TokenNames(admin),
              ::testing::UnorderedElementsAre(std::string(kDemoTokenName), "test"));
  {
    CapturedLog log;
    // Tokens are chosen by name, which is why the administrator's token named test survives.
    installer_->DeleteLeftoverDemoTokens(ctx_);
    EXPECT_THAT(log.With("setup: "),
                ElementsAre("setup: deleted 1 leftover temporary demo token(s)"));
  }
  EXPECT_THAT(TokenNames(admin), ElementsAre("test"));
  // With nothing left over, nothing is logged.
  CapturedLog quiet;
  installer_->DeleteLeftoverDemoTokens(ctx_);
  EXPECT_THAT(quiet.With("setup: "), IsEmpty());
}

TEST_F(InstallerTest, ManualInstallLogsOnlyWhenItInstalled) {
  CapturedLog log;
  EXPECT_TRUE(installer_->ManualAvailable());
  OX_ASSERT_OK(installer_->InstallManual(ctx_));
  // The second call succeeds without installing, so there is still one log line and one data
  // source.
  OX_ASSERT_OK(installer_->InstallManual(ctx_));
  EXPECT_THAT(log.With("setup: "), ElementsAre("setup: built-in handbook installed"));
  EXPECT_EQ(DataSources().size(), 1u);

  // Skipped before: nothing installed, nothing logged.
  Exec("DELETE FROM manual_handbook_bootstrap");
  MakeServices("");
  EXPECT_FALSE(installer_->ManualAvailable());
  // Declining works without a handbook in the build. The record lies in the database, so the
  // services built next, which do have the handbook, find it and install nothing.
  OX_ASSERT_OK(installer_->SkipManual(ctx_));
  MakeServices(full_handbook_);
  // Drops the line of the earlier installation, which would otherwise break the check for silence
  // below.
  log.Clear();
  OX_ASSERT_OK(installer_->InstallManual(ctx_));
  EXPECT_THAT(log.With("setup: "), IsEmpty());
}

}  // namespace
}  // namespace oxvane::provisioning
