/*
 * Runs BootstrapAdmin against a migrated metadata database and checks both the stored row and the
 * exact log lines. The fixture routes the log into lines_, so a test can tell a created
 * administrator, a warning and a silent return apart.
 */
#include "auth/bootstrap.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/password.h"
#include "lib/base/log.h"
#include "lib/base/time.h"
#include "testing/meta_db.h"

namespace oxvane::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BootstrapTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    users_ = metastore::UserRepo(db_);
    log::SetSinkForTesting([this](std::string_view l) { lines_.emplace_back(l); });
  }
  // The sink captured a pointer to this fixture, so it is detached before the fixture is
  // destroyed; a later log line would otherwise be appended to a dead vector.
  void TearDown() override { log::SetSinkForTesting(nullptr); }

  metastore::UserRepo users_{nullptr};
  std::vector<std::string> lines_;
};

TEST_F(BootstrapTest, CreatesTheFirstAdministrator) {
  OX_ASSERT_OK(BootstrapAdmin(ctx_, users_, "root@example.com", "short"));
  EXPECT_THAT(lines_, ElementsAre("bootstrap admin created: root@example.com"));
  std::optional<metastore::User> u = metastore::Must(users_.GetByEmail(ctx_, "root@example.com"));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->role, metastore::Role::kAdmin);
  EXPECT_EQ(u->id.size(), 36u);
  EXPECT_EQ(u->created_at, u->updated_at);
  EXPECT_TRUE(ParseRFC3339(u->created_at).has_value());
  EXPECT_TRUE(VerifyPassword(u->password_hash, "short")) << "no password policy at start";

  // The store now holds one user, so the second call returns right after counting and does not
  // look at the email or password.
  lines_.clear();
  OX_ASSERT_OK(BootstrapAdmin(ctx_, users_, "other@example.com", "password"));
  EXPECT_THAT(lines_, IsEmpty()) << "with users present nothing happens";
  EXPECT_EQ(metastore::Must(users_.Count(ctx_)), 1);
}

TEST_F(BootstrapTest, WarnsWhenEitherValueIsMissing) {
  for (const auto& [email, password] :
       {std::pair<std::string, std::string>{"a@example.com", ""}, {"", "password"}}) {
    // Cleared for each pair, because ElementsAre accepts exactly one line and the first round's
    // warning would still be there.
    lines_.clear();
    OX_ASSERT_OK(BootstrapAdmin(ctx_, users_, email, password));
    EXPECT_THAT(lines_, ElementsAre("WARNING: no users exist yet and ADMIN_EMAIL/ADMIN_PASSWORD "
                                    "are not set -- set both and restart to create the "
                                    "bootstrap admin"));
  }
  EXPECT_EQ(metastore::Must(users_.Count(ctx_)), 0);
}

TEST_F(BootstrapTest, Errors) {
  // 73 bytes is one more than the 72 that bcrypt takes here, so the call fails while hashing,
  // before a user is written.
  Status st = BootstrapAdmin(ctx_, users_, "a@example.com", std::string(73, 'x'));
  EXPECT_EQ(st.message(), "hash admin password: bcrypt: password length exceeds 72 bytes");
  Exec("DROP TABLE users");
  st = BootstrapAdmin(ctx_, users_, "a@example.com", "password");
  EXPECT_TRUE(st.message().starts_with("count users: ")) << st.message();
  EXPECT_THAT(lines_, IsEmpty());
}

}  // namespace
}  // namespace oxvane::auth
