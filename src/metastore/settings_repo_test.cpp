

/*
 * Runs the single-row settings repositories against a migrated database file that is set up anew
 * for each test. The tests cover defaults, replacement, rollback of a failed write and the
 * write-once marker. Raw SQL beside the repositories counts rows, plants values and provokes
 * failures. Error messages are compared whole, which pins both the step prefix and the database's
 * own text.
 */
#include <gtest/gtest.h>

#include "lib/base/time.h"
#include "metastore/admin_ui_settings_repo.h"
#include "metastore/db.h"
#include "metastore/manual_bootstrap_repo.h"
#include "metastore/project_settings_repo.h"
#include "metastore/security_settings_repo.h"
#include "testing/temp_dir.h"

namespace oxvane::metastore {
namespace {

class SettingsRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Open(dir_.File("meta.db"));
    // A fatal assertion ends the setup here, so the result is not dereferenced when opening
    // failed.
    ASSERT_TRUE(db.ok());
    db_ = *db;
    ASSERT_TRUE(Migrate(*db_).ok());
  }
  // The table name is formatted into the statement because SQL parameters can stand for values but
  // not for names.
  int64_t Rows(std::string_view table) {
    auto rs = db_->Query(ctx_, fmt::format("SELECT count(*) FROM {}", table));
    EXPECT_TRUE(rs.ok());
    return sql::AsInt(rs->rows[0][0]);
  }

  // Declared before db_ and therefore destroyed after it: the fixture lets go of the database
  // handle first.
  testing::TempDir dir_;
  std::shared_ptr<sql::Db> db_;
  Context ctx_ = Context::Background();
};

TEST_F(SettingsRepoTest, MissingRowsReadAsDefaults) {
  auto admin = AdminUISettingsRepo(db_);
  auto project = ProjectSettingsRepo(db_);
  auto security = SecuritySettingsRepo(db_);
  auto manual = ManualBootstrapRepo(db_);
  // Nothing has been written since the migration, so these reads reach the fallback of each
  // getter.
  EXPECT_EQ(*admin.GetAdminDisabled(ctx_), false);
  EXPECT_EQ(*project.GetDefaultLocale(ctx_), "en");
  EXPECT_EQ(*security.Get(ctx_), "");
  EXPECT_EQ(*manual.IsProvisioned(ctx_), false);
}

TEST_F(SettingsRepoTest, SettersReplaceTheSingleRow) {
  auto admin = AdminUISettingsRepo(db_);
  ASSERT_TRUE(admin.SetAdminDisabled(ctx_, true).ok());
  EXPECT_TRUE(*admin.GetAdminDisabled(ctx_));
  // Going back to false, with the row count still 1 afterwards, shows that the second call
  // replaced the row instead of adding another.
  ASSERT_TRUE(admin.SetAdminDisabled(ctx_, false).ok());
  EXPECT_FALSE(*admin.GetAdminDisabled(ctx_));
  EXPECT_EQ(Rows("admin_ui_settings"), 1);
  // Any non-zero stored value means switched off.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE admin_ui_settings SET admin_disabled = 7").ok());
  EXPECT_TRUE(*admin.GetAdminDisabled(ctx_));

  auto project = ProjectSettingsRepo(db_);
  ASSERT_TRUE(project.SetDefaultLocale(ctx_, "de").ok());
  // A text that is no real locale must be stored too, since the repository does not check it.
  ASSERT_TRUE(project.SetDefaultLocale(ctx_, "xx-unchecked").ok());
  EXPECT_EQ(*project.GetDefaultLocale(ctx_), "xx-unchecked");
  EXPECT_EQ(Rows("project_settings"), 1);

  auto security = SecuritySettingsRepo(db_);
  // The non-ASCII letter shows that UTF-8 text comes back unchanged.
  const std::string kJson = R"({"csp_enabled":true,"note":"ä"})";
  ASSERT_TRUE(security.Set(ctx_, kJson).ok());
  EXPECT_EQ(*security.Get(ctx_), kJson);
  EXPECT_EQ(Rows("security_settings"), 1);
}

TEST_F(SettingsRepoTest, FailedInsertKeepsThePreviousRow) {
  auto project = ProjectSettingsRepo(db_);
  ASSERT_TRUE(project.SetDefaultLocale(ctx_, "fr").ok());
  // Make the insert step fail after the delete step has run.
  ASSERT_TRUE(db_->ExecScript(ctx_,
                              "CREATE TRIGGER refuse BEFORE INSERT ON project_settings "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .ok());
  // The message joins the prefix of the insert step and the trigger's text. That "fr" is still
  // read afterwards proves the delete was rolled back.
  Status s = project.SetDefaultLocale(ctx_, "it");
  EXPECT_EQ(s.message(), "set default locale: insert row: refused");
  EXPECT_EQ(*project.GetDefaultLocale(ctx_), "fr");

  // With the table gone, beginning the transaction still works and the delete is the first
  // statement to fail, hence the "clear" prefix.
  ASSERT_TRUE(db_->ExecScript(ctx_, "DROP TABLE security_settings;").ok());
  auto security = SecuritySettingsRepo(db_);
  EXPECT_EQ(security.Set(ctx_, "{}").message(),
            "set security settings: clear: no such table: security_settings");
  EXPECT_EQ(security.Get(ctx_).status().message(),
            "get security settings: no such table: security_settings");
}

TEST_F(SettingsRepoTest, ManualMarkerIsWrittenOnce) {
  auto manual = ManualBootstrapRepo(db_);
  ASSERT_TRUE(manual.MarkProvisioned(ctx_).ok());
  EXPECT_TRUE(*manual.IsProvisioned(ctx_));
  auto first = db_->Query(ctx_, "SELECT provisioned_at FROM manual_handbook_bootstrap");
  ASSERT_TRUE(first.ok());
  std::string stamp = sql::AsText(first->rows[0][0]);
  EXPECT_TRUE(ParseRFC3339(stamp).has_value()) << stamp;
  // A UTC time in whole seconds has 10 characters of date, the T, 8 of time and the Z, 20
  // together; a fraction or a numeric offset would make it longer.
  EXPECT_EQ(stamp.size(), 20u);

  // The second mark must fail on the key and leave the first row and its time as they were.
  Status again = manual.MarkProvisioned(ctx_);
  EXPECT_EQ(again.message(),
            "mark manual bootstrap provisioned: UNIQUE constraint failed: "
            "manual_handbook_bootstrap.id");
  auto after = db_->Query(ctx_, "SELECT provisioned_at FROM manual_handbook_bootstrap");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->rows.size(), 1u);
  EXPECT_EQ(sql::AsText(after->rows[0][0]), stamp);
}

}  // namespace
}  // namespace oxvane::metastore
