/*
 * Checks the shared helpers of the metadata store: permission ranking, the display format set, the
 * affected-row check and the recognition of unique violations.
 */
#include "metastore/common.h"

#include <gtest/gtest.h>

namespace oxvane::metastore {
namespace {

const ErrorKind kErrThingNotFound{"thing not found"};

TEST(CommonTest, PermissionRanks) {
  struct Case {
    std::string_view have, need;
    bool want;
  };
  // Level names match by exact case, so "WRITE" does not even reach "read". Unknown and empty
  // names still satisfy a need of "none", which makes them the lowest rank rather than an error.
  for (const auto& c : std::vector<Case>{{"write", "read", true},
                                         {"read", "read", true},
                                         {"read", "write", false},
                                         {"none", "read", false},
                                         {"inherit", "read", false},
                                         {"WRITE", "read", false},
                                         {"bogus", "none", true},
                                         {"", "none", true}}) {
    EXPECT_EQ(PermissionAtLeast(StoredPermissionLevel(c.have), StoredPermissionLevel(c.need)),
              c.want)
        << c.have << " >= " << c.need;
  }
}

TEST(CommonTest, PackageSets) {
  EXPECT_EQ(ValidDisplayFormats().size(), 13u);
  for (std::string_view f : {"plain", "number_format", "duration", "data_size", "button"}) {
    EXPECT_TRUE(ValidDisplayFormats().count(f)) << f;
  }
}

TEST(CommonTest, AffectedRowsAndUniqueViolations) {
  // The first field is the affected-row count: 0 gives the not-found kind with its message
  // unprefixed, while 2 passes below.
  Status missing = CheckAffected(sql::ExecResult{0, 0}, kErrThingNotFound);
  EXPECT_TRUE(missing.Is(kErrThingNotFound));
  EXPECT_EQ(missing.message(), "thing not found");
  EXPECT_TRUE(RowsAffectedOrNotFound(sql::ExecResult{2, 0}, kErrThingNotFound).ok());

  // Wrap adds a prefix to the message, so the check has to find the text anywhere in it, not just
  // at the start.
  EXPECT_TRUE(IsUniqueViolation(
      Status::Error("UNIQUE constraint failed: users.email").Wrap("insert user")));
  EXPECT_FALSE(IsUniqueViolation(Status::Error("NOT NULL constraint failed: users.email")));
  EXPECT_FALSE(IsUniqueViolation(Status()));
  EXPECT_EQ(BoolToInt(true), 1);
  EXPECT_EQ(BoolToInt(false), 0);
}

}  // namespace
}  // namespace oxvane::metastore
