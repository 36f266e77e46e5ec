// The composition root over a migrated metadata file: who is bootstrapped, what
// the handbook step records, and that the built handler serves through the
// whole outer chain.

#include "server/build_router.h"
#include "provisioning/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/base/random.h"
#include "lib/base/time.h"
#include "lib/http/testing.h"
#include "metastore/manual_bootstrap_repo.h"
#include "metastore/user_repo.h"
#include "provisioning/handbook.h"
#include "testing/field_type_module.h"
#include "testing/meta_db.h"
#include "testing/server_config.h"

namespace oxvane::server {

using provisioning::DecideHandbook;
using provisioning::HandbookStep;
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One start of the server: the first three flags are the input, the rest is what the start must
// leave behind. An empty `log_line` means that no handbook message may appear at all.
struct StartCase {
  std::string name;
  bool user_before;  // a user exists before the start
  bool admin_env;    // ADMIN_EMAIL and ADMIN_PASSWORD both set
  bool install_manual;
  HandbookStep step;
  int64_t users_after;
  bool marker_after;  // the handbook recorded as handled
  std::string log_line;
};

// Takes its database and directory from the base fixture; the configuration points into that same
// directory.
class BuildRouterTest : public metastore::MigratedDbTest {
 protected:
  config::ServerConfig Config() const {
    config::ServerConfig cfg = testing::ServerConfigIn(dir_);
    return cfg;
  }
};

TEST_F(BuildRouterTest, BootstrapAndHandbookStep) {
  // Installing depends on whether this build carries the handbook.
  const bool embedded = provisioning::Handbook::Embedded().Available();
  // The wanted message follows the build under test. Without the embedded handbook the install
  // step still runs but records nothing, which is why those rows expect the marker to equal
  // `embedded`.
  const std::string installed =
      embedded ? "manualdb: built-in handbook provisioned (5 languages)"
               : "manualdb: built-in handbook not available in this build -- not installed";
  // The last row shows two rules: an admin from the environment is not added beside an existing
  // user, so the count stays 1, and declining the handbook has no effect when the users were there
  // before the start.
  const std::vector<StartCase> cases = {
      {"fresh, no admin from the environment", false, false, true, HandbookStep::kNone, 0, false,
       ""},
      {"fresh, admin from the environment", false, true, true, HandbookStep::kInstall, 1, embedded,
       installed},
      {"fresh, admin from the environment, handbook declined", false, true, false,
       HandbookStep::kSkip, 1, true,
       "manualdb: INSTALL_MANUAL=false -- built-in handbook not installed"},
      {"users exist", true, true, false, HandbookStep::kInstall, 1, embedded, installed},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one database and directory. Without this clearing, the admin made by one row
    // would turn the next "fresh" row into one with existing users, and an old marker or manual.db
    // would carry over.
    Exec("DELETE FROM users");
    Exec("DELETE FROM manual_handbook_bootstrap");
    Exec("DELETE FROM data_sources");
    std::filesystem::remove(dir_.File("sqlite/manual.db"));
    metastore::UserRepo users(db_);
    // Has to happen before BuildServer, because the start looks at the users while it builds.
    if (c.user_before) {
      OX_ASSERT_OK(
          users.Create(ctx_, metastore::User{NewUUID(), "old@example.com", "x",
                                             metastore::Role::kAdmin, NowText(), NowText()}));
    }
    config::ServerConfig cfg = Config();
    cfg.install_manual = c.install_manual;
    if (c.admin_env) {
      cfg.admin_email = "admin@example.com";
      cfg.admin_password = "from-the-environment";
    }
    // Tests the decision apart from the build. The second argument says whether this start creates
    // the admin, so the last row passes 1, false, false and still expects an install.
    EXPECT_EQ(
        DecideHandbook(c.user_before ? 1 : 0, !c.user_before && c.admin_env, c.install_manual),
        c.step);

    ::testing::internal::CaptureStderr();
    // The messages are written during the build, so the capture has to surround this call.
    BuiltRouter built = metastore::Must(BuildServer(db_, cfg));
    std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(metastore::Must(users.Count(ctx_)), c.users_after);
    metastore::ManualBootstrapRepo marker(db_);
    EXPECT_EQ(metastore::Must(marker.IsProvisioned(ctx_)), c.marker_after);
    // The prefix alone is searched for, so any handbook message fails a row that expects none.
    if (c.log_line.empty()) {
      EXPECT_THAT(log, Not(HasSubstr("manualdb: ")));
    } else {
      EXPECT_THAT(log, HasSubstr(c.log_line));
    }
    // Closes the pools before the next row deletes manual.db and builds again over the same
    // metadata database.
    built.cleanup();
  }
}

TEST_F(BuildRouterTest, OpensTheAttachmentStoreAndLoadsFieldTypeModules) {
  config::ServerConfig cfg = Config();
  cfg.modules_dir = dir_.File("modules");
  // Written before the build because modules are loaded while the server is built. The expected
  // log line has nothing after "version=".
  AddFieldTypeModule(cfg.modules_dir, "stars", 0);
  ::testing::internal::CaptureStderr();
  BuiltRouter built = metastore::Must(BuildServer(db_, cfg));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log,
              HasSubstr("modulehost: loaded module \"stars\" (ui_type=rating, version=) from " +
                        cfg.modules_dir + "/stars"));
  EXPECT_THAT(log, HasSubstr("modulehost: 1 module(s) loaded from " + cfg.modules_dir));
  // Missing view and endpoint module directories leave both registries empty.
  EXPECT_THAT(log, HasSubstr("viewmodule: 0 view module(s) loaded from " + cfg.view_modules_dir));
  EXPECT_THAT(log, HasSubstr("endpointmodule: 0 endpoint module(s) loaded from " +
                             cfg.endpoint_modules_dir));
  EXPECT_TRUE(std::filesystem::is_directory(cfg.attachment_storage_dir));
  built.cleanup();
}

TEST_F(BuildRouterTest, ServesThroughTheOuterChain) {
  config::ServerConfig cfg = Config();
  // The demo step runs only when this start also created the admin, hence the credentials below.
  // With its view modules missing it logs a skip, and the build must still succeed.
  cfg.install_demo = true;
  cfg.admin_email = "admin@example.com";
  cfg.admin_password = "from-the-environment";
  ::testing::internal::CaptureStderr();
  BuiltRouter built = metastore::Must(BuildServer(db_, cfg));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("INSTALL_DEMO: demo data not available (view modules missing) -- "
                             "skipped"));

  struct Probe {
    std::string target;
    int status;
  };
  // The requests carry no credentials: the 401 rows are routes behind the login, the 200 rows
  // answer without one.
  for (const Probe& p : std::vector<Probe>{{"/healthz", 200},
                                           {"/api/v1/version", 200},
                                           {"/api/v1/auth/me", 401},
                                           {"/api/v1/groups", 401},
                                           {"/api/v1/datasources", 401},
                                           {"/", 200}}) {
    SCOPED_TRACE(p.target);
    http::Request req = http::MakeRequest("GET", p.target);
    http::ResponseRecorder rec;
    // Calls the handler directly with a recorder, so no listener or port is needed.
    built.handler(req, rec);
    EXPECT_EQ(rec.code(), p.status) << rec.body();
    // Checked on refusals as well as successes: the header is set by the outer chain around the
    // router, so a 401 must carry it too.
    EXPECT_EQ(rec.headers().Get("X-Content-Type-Options"), "nosniff");
  }
  // Runs after the last probe, since it closes the pools the handler's services use.
  built.cleanup();
}

}  // namespace
}  // namespace oxvane::server
