// A fresh start of the built server in a checkout with an administrator from
// the environment and INSTALL_DEMO builds the whole demo workspace through its
// own API before it listens, beside the built-in handbook, and leaves no
// temporary credential behind.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace oxvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DemoInstallTest : public ServerTest {};

TEST_F(DemoInstallTest, AFreshStartWithInstallDemoBuildsTheWorkspace) {
  ASSERT_EQ(::symlink(OXVANE_SOURCE_DIR "/modules", Path("modules").c_str()), 0);
  SetEnv("ADMIN_EMAIL", "admin@example.com");
  SetEnv("ADMIN_PASSWORD", "demo password 123");
  SetEnv("INSTALL_DEMO", "true");
  Process server(Options());
  // Media, imports and a rendered invoice come first: the listener opens after.
  ASSERT_TRUE(server.WaitForOutput(" ready -- open ", milliseconds(600000))) << server.output();
  const std::string out = server.output();
  EXPECT_THAT(out, HasSubstr("manualdb: built-in handbook provisioned (5 languages)"));
  EXPECT_THAT(out, HasSubstr("setup: demo data installed ("));
  // A problem of the run would be logged line by line after the summary.
  EXPECT_THAT(out, Not(HasSubstr("setup: demo seed:"))) << out;

  EXPECT_THAT(Query("SELECT name FROM data_sources ORDER BY name"),
              ::testing::ElementsAre("Demo", "Handbuch"));
  EXPECT_THAT(Query("SELECT count(*) FROM api_tokens WHERE name = 'Demo installation (temporary)'"),
              ::testing::ElementsAre("0"));
  // The workspace's own data file holds the records the seeder wrote.
  int64_t records = 0;
  for (const std::string& table :
       Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
             "data/sqlite/oxvane-demo.db")) {
    const auto rows = Query("SELECT count(*) FROM \"" + table + "\"", "data/sqlite/oxvane-demo.db");
    if (!rows.empty()) records += std::stoll(rows[0]);
  }
  EXPECT_GE(records, 144);
  EXPECT_GE(std::stoll(Query("SELECT count(*) FROM meta_views")[0]), 26 + 5);
}

}  // namespace
}  // namespace oxvane::e2e
