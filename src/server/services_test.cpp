// The services builder over a migrated metadata file: a failing step gives its
// error, naming the step, and the build stops there.

#include "server/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/field_type_module.h"
#include "testing/meta_db.h"
#include "testing/server_config.h"

namespace oxvane::server {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Adds nothing of its own: the db_ and dir_ used by the tests come from the base fixture.
class ServicesTest : public metastore::MigratedDbTest {};

// One way to make the build fail. The breaking function gets a fresh configuration, but may also
// change the fixture's database.
struct FailCase {
  std::string name;
  // Breaks one part of the configuration (or the metadata database).
  std::function<void(config::ServerConfig&)> breaks;
  // The error's text; a regular expression.
  std::string error;
};

// Runs one build per broken setting and compares the whole error text, so a case that fails in
// another step than the intended one does not pass.
TEST_F(ServicesTest, AFailingStepNamesItselfAndNothingExits) {
  // Root ignores permission bits, so the mode 0 directory further down would still open for it.
  const bool root = ::geteuid() == 0;
  // A regular file standing where a directory is needed fails for root as well, so the cases built
  // on it run for every user.
  std::ofstream(dir_.File("plain-file")) << "x";
  const std::vector<FailCase> cases = {
      {"UI type claimed twice at one priority",
       [this](config::ServerConfig& cfg) {
         // Two modules claiming the same type with equal priority 1 leave no winner; with unequal
         // numbers the tie this case needs would be gone.
         cfg.modules_dir = dir_.File("tie");
         AddFieldTypeModule(cfg.modules_dir, "a", 1);
         AddFieldTypeModule(cfg.modules_dir, "b", 1);
       },
       "modulehost: ui_type \"rating\" is claimed by both .*/a \\(priority 1\\) and "
       ".*/b \\(priority 1\\) -- give one a higher priority or remove it"},
      {"field-type module directory is a file",
       [this](config::ServerConfig& cfg) { cfg.modules_dir = dir_.File("plain-file"); },
       "load field-type modules: read modules dir .*"},
      {"view module directory is a file",
       [this](config::ServerConfig& cfg) { cfg.view_modules_dir = dir_.File("plain-file"); },
       "load view modules: read view modules dir .*"},
      {"endpoint module directory is a file",
       [this](config::ServerConfig& cfg) { cfg.endpoint_modules_dir = dir_.File("plain-file"); },
       "load endpoint modules: read modules dir .*"},
      {"attachment directory below a file",
       [this](config::ServerConfig& cfg) {
         // The parent of this path is a regular file, so no directory can be created below it.
         cfg.attachment_storage_dir = dir_.File("plain-file/attachments");
       },
       "open attachment storage: create storage root: .*"},
      {"template directory below a file",
       [this](config::ServerConfig& cfg) {
         cfg.document_templates_dir = dir_.File("plain-file/templates");
       },
       "create document templates directory: .+"},
      {"scripts directory below a file",
       [this](config::ServerConfig& cfg) { cfg.scripts_dir = dir_.File("plain-file/scripts"); },
       "create scripts directory: .+"},
      {"stored admin-interface switch unreadable",
       [this](config::ServerConfig&) { Exec("DROP TABLE admin_ui_settings"); },
       "read admin UI setting: .+"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    config::ServerConfig cfg = testing::ServerConfigIn(dir_);
    c.breaks(cfg);
    ::testing::internal::CaptureStderr();
    // The capture is ended before the first ASSERT, since a fatal failure returns from the test
    // and would leave stderr redirected.
    Result<std::unique_ptr<Services>> built = BuildServices(db_, cfg);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(built.ok());
    // ContainsRegex accepts a match anywhere in the text; the added ^ and $ make the pattern cover
    // the whole message.
    EXPECT_THAT(built.status().message(), ContainsRegex("^" + c.error + "$"));
  }
  // An unreadable module directory: only without the rights to ignore it.
  if (!root) {
    config::ServerConfig cfg = testing::ServerConfigIn(dir_);
    cfg.view_modules_dir = dir_.File("closed");
    // The directory is made first and closed afterwards, so the failure comes from reading it and
    // not from its absence. Its mode is restored before the assertions, which may return early.
    std::filesystem::create_directories(cfg.view_modules_dir);
    ::chmod(cfg.view_modules_dir.c_str(), 0);
    ::testing::internal::CaptureStderr();
    Result<std::unique_ptr<Services>> built = BuildServices(db_, cfg);
    (void)::testing::internal::GetCapturedStderr();
    ::chmod(cfg.view_modules_dir.c_str(), 0755);
    ASSERT_FALSE(built.ok());
    EXPECT_THAT(built.status().message(), HasSubstr("load view modules: "));
  }
}

// A step that fails stops the build before the steps after it: the scripts
// directory, one of the last, is never made when the attachment store fails.
TEST_F(ServicesTest, NothingAfterTheFailingStepIsBuilt) {
  config::ServerConfig cfg = testing::ServerConfigIn(dir_);
  std::ofstream(dir_.File("plain-file")) << "x";
  // The same break as in the table above, chosen because its step comes before the ones checked
  // below.
  cfg.attachment_storage_dir = dir_.File("plain-file/attachments");
  ::testing::internal::CaptureStderr();
  Result<std::unique_ptr<Services>> built = BuildServices(db_, cfg);
  // This log is kept, not discarded, because the last check searches it.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(built.ok());
  // These two checks mean something only while ServerConfigIn names the directories without
  // creating them.
  EXPECT_FALSE(std::filesystem::exists(cfg.scripts_dir));
  EXPECT_FALSE(std::filesystem::exists(cfg.document_templates_dir));
  EXPECT_THAT(log, Not(HasSubstr("modulehost: ")));
}

// A full build gives the router every handler: an optional one left unset
// would leave its routes unregistered, answering the plain 404.
TEST_F(ServicesTest, AFullBuildGivesTheRouterEveryHandler) {
  config::ServerConfig cfg = testing::ServerConfigIn(dir_);
  ::testing::internal::CaptureStderr();
  // With provision off, BuildProvisioning still makes the installer but returns before it deletes
  // demo tokens or runs the handbook step.
  Result<std::unique_ptr<Services>> built =
      BuildServices(db_, cfg, BuildOptions{.provision = false});
  (void)::testing::internal::GetCapturedStderr();
  // Fatal, because the next line dereferences the result.
  ASSERT_TRUE(built.ok()) << built.status().message();
  const api::RouterDeps deps = RouterDepsOf(**built);
  // Stored as const void* so that handlers of unrelated types fit in one table; they are only
  // compared with null.
  const std::vector<std::pair<std::string, const void*>> optional = {
      {"attachments", deps.attachments},
      {"schema transfer", deps.schema_transfer},
      {"attachment files", deps.attachment_files},
      {"attachment folders", deps.attachment_folders},
      {"field-type modules", deps.modules},
      {"view modules", deps.view_modules},
      {"scripts", deps.scripts},
      {"custom endpoints", deps.custom_endpoints},
      {"endpoint modules", deps.endpoint_modules},
      {"document templates", deps.document_templates},
      {"live settings", deps.settings},
      {"remote instances", deps.remote},
      {"headless state", deps.headless},
  };
  // EXPECT lets the loop go on, so one run names each missing handler.
  for (const auto& [name, handler] : optional) EXPECT_NE(handler, nullptr) << name;
}

}  // namespace
}  // namespace oxvane::server
