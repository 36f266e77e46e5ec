// The two roads to the handbook and the demo with the real installer: the
// start-up step (what a start decides from the users and the environment) and
// the first-run setup endpoint.

#include "provisioning/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "security/middleware.h"
#include "testing/provisioning_fixture.h"

namespace oxvane::provisioning {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Successive calls of Start act as restarts: the services are built anew while users, data sources
// and the handbook marker stay in the database. What one start recorded therefore decides what the
// next one does.
class StartupTest : public ProvisioningTest {
 protected:
  // One start over the same metadata file: counts the users, bootstraps the
  // administrator from the environment and takes the handbook step.
  std::vector<std::string> Start(bool admin_env, bool install_manual,
                                 std::string_view handbook = {}) {
    // A null data pointer means that the argument was left out and selects the full handbook. An
    // explicitly passed empty literal has a non-null pointer and is handed on as it is.
    MakeServices(handbook.data() == nullptr ? std::string_view(full_handbook_) : handbook);
    // Counted before the administrator is created. Counted afterwards it would be 1,
    // DecideHandbook would return kInstall at its first test, and INSTALL_MANUAL=false would have
    // no effect on a fresh instance.
    const int64_t users_before = metastore::Must(api_->users.Count(ctx_));
    const bool bootstrapped = users_before == 0 && admin_env;
    if (bootstrapped) {
      OX_EXPECT_OK(
          api_->users.Create(ctx_, metastore::User{NewUUID(), "env@example.com", "x",
                                                   metastore::Role::kAdmin, NowText(), NowText()}));
    }
    // Capturing begins only now, so the result holds what the handbook step logged and nothing
    // from building the services.
    CapturedLog log;
    RunHandbookStep(ctx_, *installer_, DecideHandbook(users_before, bootstrapped, install_manual));
    return log.With("manualdb: ");
  }

  std::vector<std::string> SourceNames() {
    std::vector<std::string> names;
    for (const auto& ds : DataSources()) names.push_back(ds.name);
    return names;
  }
};

TEST_F(StartupTest, FreshStartsByEnvironment) {
  struct Case {
    std::string name;
    bool admin_env;
    bool install_manual;
    std::vector<std::string> log;
    // Separates the two cases with no data source: marked means declined for good, unmarked means
    // still open for the setup endpoint.
    bool marked;
    std::vector<std::string> sources;
  };
  // With no users and no bootstrap the step is kNone whatever INSTALL_MANUAL says, so the first
  // two rows expect the same. Only after a bootstrap does the flag choose between kInstall and
  // kSkip.
  const std::vector<Case> cases = {
      {"no administrator from the environment: left to the setup", false, true, {}, false, {}},
      {"same, INSTALL_MANUAL=false changes nothing", false, false, {}, false, {}},
      {"administrator from the environment",
       true,
       true,
       {"manualdb: built-in handbook provisioned (5 languages)"},
       true,
       {"Handbuch"}},
      {"administrator from the environment, INSTALL_MANUAL=false",
       true,
       false,
       {"manualdb: INSTALL_MANUAL=false -- built-in handbook not installed"},
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must begin as a fresh instance. A user left from the third case would give
    // users_before = 1 in the fourth and turn its expected kSkip into kInstall.
    Exec("DELETE FROM users");
    Exec("DELETE FROM manual_handbook_bootstrap");
    Exec("DELETE FROM data_sources");
    // The handbook's database is a file of its own, which emptying the metadata tables does not
    // remove.
    std::filesystem::remove(dir_.File("sqlite/manual.db"));
    EXPECT_EQ(Start(c.admin_env, c.install_manual), c.log);
    EXPECT_EQ(Marked(), c.marked);
    EXPECT_EQ(SourceNames(), c.sources);
  }
}

TEST_F(StartupTest, AnInstanceWithUsersReceivesTheHandbookOnce) {
  // Set up before the handbook existed: users, no marker.
  OX_ASSERT_OK(
      api_->users.Create(ctx_, metastore::User{NewUUID(), "old@example.com", "x",
                                               metastore::Role::kAdmin, NowText(), NowText()}));
  // One user exists, so the step is kInstall before INSTALL_MANUAL is looked at: the false passed
  // here does not hold the handbook back.
  EXPECT_THAT(Start(false, false), ElementsAre("manualdb: built-in handbook provisioned (5 "
                                               "languages)"));
  // The step is kInstall again, but the marker from the first start makes it end silently, without
  // a second data source.
  EXPECT_THAT(Start(false, true), IsEmpty());
  EXPECT_THAT(SourceNames(), ElementsAre("Handbuch"));
}

TEST_F(StartupTest, AFailedStartIsRetriedWithoutDuplicatesAndADeletionHolds) {
  // The first start cannot finish (its file lacks a table) and records nothing.
  const std::string partial = FixtureHandbook(
      dir_.path(), {handbook::kLanguages.begin(), handbook::kLanguages.begin() + 2});
  // The handbook holds only the first two languages, so the run stops at a missing table. By then
  // the data source exists and it is not rolled back; only the marker is withheld, which is what
  // lets the next start try again.
  EXPECT_THAT(Start(true, true, partial),
              ElementsAre("manualdb: could not provision built-in handbook (will retry on next "
                          "start): synced handbook data source has no \"Español\" table"));
  EXPECT_FALSE(Marked());
  EXPECT_THAT(SourceNames(), ElementsAre("Handbuch"));

  // Repaired by hand; the next start finishes on the same data source.
  std::filesystem::remove(dir_.File("sqlite/manual.db"));
  // The administrator from the failed start now counts, so this start takes the path for existing
  // users. It adopts the data source already there, which is why the name appears once below.
  EXPECT_THAT(Start(true, true),
              ElementsAre("manualdb: built-in handbook provisioned (5 languages)"));
  EXPECT_TRUE(Marked());
  EXPECT_THAT(SourceNames(), ElementsAre("Handbuch"));

  // Deleted by the user: later starts leave it deleted.
  auto [admin, token] = Admin();
  // Taken from the services of the latest start, so the deletion goes through the API as a user's
  // would and not straight into the table.
  http::Handler router = api_->Router();
  http::ResponseRecorder del =
      Serve(router, "DELETE", "/api/v1/datasources/" + DataSources()[0].id, "", token);
  ASSERT_EQ(del.code(), 200) << del.body();
  // The marker outlives the data source. The start relies on the marker and not on whether the
  // source is present, so a deleted handbook does not return.
  EXPECT_THAT(Start(true, true), IsEmpty());
  EXPECT_THAT(SourceNames(), IsEmpty());
}

// The first-run setup endpoint over the real installer.
class SetupTest : public ProvisioningTest {
 protected:
  // The API with the real installer wired into the setup handler, the way the
  // composition root wires it.
  void Wire(std::string_view handbook, DemoSeeder seed = nullptr,
            const tables::ViewModuleRegistry* modules = nullptr) {
    // Installer and API need each other, so the order is fixed: the installer is built first, the
    // API receives its address, the router is made from that API, and only then does the installer
    // get the router. Until the last step DemoAvailable answers false.
    MakeServices(handbook, std::move(seed), modules);
    oxvane::testing::ApiOptions opts;
    opts.installer = installer_.get();
    wired_ = std::make_unique<oxvane::testing::ApiServices>(db_, dir_, std::move(opts));
    router_ = security::ScrubErrors(&wired_->settings, wired_->Router());
    installer_->SetHandler(router_);
  }

  // Sent without a token, as no account exists yet that could own one.
  http::ResponseRecorder Setup(const std::string& body) {
    return Serve(router_, "POST", "/api/v1/auth/setup", body);
  }

  // Owns the settings that router_ points to, so it has to stay alive while router_ is used.
  std::unique_ptr<oxvane::testing::ApiServices> wired_;
  http::Handler router_;
};

TEST_F(SetupTest, TheHandbookWishDecidesWhatIsInstalled) {
  struct Case {
    std::string name;
    bool available;
    // Raw JSON text pasted into the body, which keeps an absent member distinct from an explicit
    // false.
    std::string manual;  // the "manual" member of the body, or empty: absent
    int status;
    std::string answer;  // "manual_installed" of the answer, or the error code
    bool marked;
    std::vector<std::string> sources;
  };
  // The last two rows differ only in whether the wish was spoken. Unsaid, a missing handbook
  // counts as declined and is marked, so a later build will not install it; asked for, the request
  // is refused with 400 and nothing is recorded.
  const std::vector<Case> cases = {
      {"asked for", true, "true", 201, "true", true, {"Handbuch"}},
      {"not said: wanted", true, "", 201, "true", true, {"Handbuch"}},
      {"declined", true, "false", 201, "false", true, {}},
      {"not said, not in this build: declined", false, "", 201, "false", true, {}},
      {"asked for, not in this build", false, "true", 400, "manual_unavailable", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM sessions");
    // Setup creates the first administrator, so the account of the previous case has to be gone.
    Exec("DELETE FROM users");
    Exec("DELETE FROM manual_handbook_bootstrap");
    Exec("DELETE FROM data_sources");
    std::filesystem::remove(dir_.File("sqlite/manual.db"));
    // Unlike in Start, an empty view is passed on unchanged here and stands for a build without
    // the handbook.
    Wire(c.available ? std::string_view(full_handbook_) : std::string_view());
    std::string body = R"({"username":"root@example.com","password":"long enough pw")";
    // For the declined case this yields a body ending in "manual":false}, while for an absent wish
    // the member is left out entirely.
    if (!c.manual.empty()) body += R"(,"manual":)" + c.manual;
    body += "}";

    http::ResponseRecorder status = Serve(router_, "GET", "/api/v1/auth/setup-status");
    EXPECT_EQ(json::Parse(status.body()).value().at("manual_available").as_bool(), c.available);
    http::ResponseRecorder a = Setup(body);
    ASSERT_EQ(a.code(), c.status) << a.body();
    json::Value got = json::Parse(a.body()).value();
    if (c.status == 201) {
      // The JSON boolean is turned into text because the same column also holds error codes.
      EXPECT_EQ(got.at("manual_installed").as_bool() ? "true" : "false", c.answer);
      EXPECT_FALSE(got.at("demo_installed").as_bool());
    } else {
      EXPECT_EQ(std::string(got.at("error").at("code").as_string()), c.answer);
    }
    EXPECT_EQ(Marked(), c.marked);
    std::vector<std::string> names;
    for (const auto& ds : DataSources()) names.push_back(ds.name);
    EXPECT_EQ(names, c.sources);
  }
}

TEST_F(SetupTest, TheDemoIsBuiltThroughTheInProcessAPIAsTheNewAdministrator) {
  FakeViewModules modules(kAllSix);
  std::string seen_email;
  // Captured by reference, so assigning it later changes what the second run returns without
  // wiring everything again.
  Status outcome;
  Wire(
      full_handbook_,
      [&](const Context&, http::Handler api, const std::string& token, std::string* report) {
        http::ResponseRecorder me = Serve(api, "GET", "/api/v1/auth/me", "", token);
        seen_email = std::string(json::Parse(me.body()).value().at("email").as_string());
        http::ResponseRecorder r = Serve(api, "POST", "/api/v1/datasources/sqlite",
                                         R"({"name":"Demo","filename":"oxvane-demo.db"})", token);
        // Holds for both runs: even the failing one really creates its data source, and its error
        // is returned only afterwards.
        EXPECT_EQ(r.code(), 201) << r.body();
        *report += "  Datenquelle      angelegt     Demo\n";
        return DemoOutcome{.status = outcome, .created = 1};
      },
      &modules);
  http::ResponseRecorder status = Serve(router_, "GET", "/api/v1/auth/setup-status");
  // The exact text, including the closing newline. The demo counts as available because the
  // handler is set and all six view modules are registered.
  EXPECT_EQ(status.body(), R"({"needs_setup":true,"manual_available":true,"demo_available":true})"
                           "\n");

  http::ResponseRecorder a =
      Setup(R"({"username":"root@example.com","password":"long enough pw","demo":true})");
  ASSERT_EQ(a.code(), 201) << a.body();
  json::Value got = json::Parse(a.body()).value();
  EXPECT_TRUE(got.at("manual_installed").as_bool());
  EXPECT_TRUE(got.at("demo_installed").as_bool());
  // The seeder's token belongs to the account created earlier in the same request.
  EXPECT_EQ(seen_email, "root@example.com");
  std::vector<std::string> names;
  for (const auto& ds : DataSources()) names.push_back(ds.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Handbuch", "Demo"));
  // Setup leaves no API token of its own, so zero also shows that the temporary one was deleted.
  EXPECT_EQ(Count("api_tokens"), 0);

  // A failed run: the account stays, the answer says what failed, no token
  // is left.
  Exec("DELETE FROM sessions");
  // Makes the instance fresh again. The demo file goes too, so that the seeder's second creation
  // under the same name can answer 201.
  Exec("DELETE FROM users");
  Exec("DELETE FROM data_sources");
  Exec("DELETE FROM manual_handbook_bootstrap");
  std::filesystem::remove(dir_.File("sqlite/oxvane-demo.db"));
  // The 409 is only scripted text; no request in this run is answered with it. It serves to follow
  // the seeder's error into the response.
  outcome = Status::Error("POST /api/v1/datasources/sqlite -> HTTP 409: taken");
  a = Setup(R"({"username":"root@example.com","password":"long enough pw","demo":true,)"
            R"("manual":false})");
  EXPECT_EQ(a.code(), 500) << a.body();
  EXPECT_EQ(a.body(),
            R"({"error":{"code":"demo_install_failed","message":"the account was created, but )"
            R"(installing the demo data failed: POST /api/v1/datasources/sqlite -\u003e HTTP )"
            R"(409: taken"}})"
            "\n");
  // Despite the 500 the administrator remains, so a client must not take this error as leave to
  // repeat the setup.
  EXPECT_EQ(Count("users"), 1);
  EXPECT_EQ(Count("api_tokens"), 0);
}

}  // namespace
}  // namespace oxvane::provisioning
