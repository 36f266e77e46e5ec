#include "metastore/permission_level.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxvane::metastore {
namespace {

TEST(PermissionLevelTest, TextsParseNameBackAndRank) {
  using L = PermissionLevel;
  struct Case {
    std::string_view text;
    std::optional<PermissionLevel> want;
    int rank;
    PermissionLevel stored;  // the level of the text when an override holds it
  };
  for (const Case& c : std::vector<Case>{{"none", L::kNone, 0, L::kNone},
                                         {"read", L::kRead, 1, L::kRead},
                                         {"write", L::kWrite, 2, L::kWrite},
                                         {"inherit", L::kInherit, 0, L::kInherit},
                                         {"Write", std::nullopt, 0, L::kInherit},
                                         {"NONE", std::nullopt, 0, L::kInherit},
                                         {"read ", std::nullopt, 0, L::kInherit},
                                         {"admin", std::nullopt, 0, L::kInherit},
                                         {"", std::nullopt, 0, L::kInherit}}) {
    EXPECT_EQ(ParsePermissionLevel(c.text), c.want) << c.text;
    EXPECT_EQ(PermissionRank(c.text), c.rank) << c.text;
    EXPECT_EQ(StoredPermissionLevel(c.text), c.stored) << c.text;
    EXPECT_EQ(PermissionRank(c.stored), c.rank) << c.text;
    if (c.want) {
      EXPECT_EQ(ToString(*c.want), c.text);
    }
  }
}

// The typed need must rank exactly as its text does.
TEST(PermissionLevelTest, TypedNeedMatchesTheTextualOne) {
  for (std::string_view have : {"none", "read", "write", "inherit", "bogus", ""}) {
    for (PermissionLevel need : {PermissionLevel::kNone, PermissionLevel::kRead,
                                 PermissionLevel::kWrite, PermissionLevel::kInherit}) {
      EXPECT_EQ(PermissionAtLeast(have, need), PermissionAtLeast(have, ToString(need)))
          << have << " >= " << ToString(need);
      EXPECT_EQ(PermissionAtLeast(StoredPermissionLevel(have), need),
                PermissionAtLeast(have, ToString(need)))
          << have << " >= " << ToString(need);
    }
  }
}

}  // namespace
}  // namespace oxvane::metastore
