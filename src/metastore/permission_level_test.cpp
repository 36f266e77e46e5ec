#include "metastore/permission_level.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxvane::metastore {
namespace {

TEST(PermissionLevelTest, TextsParseNameBackAndRank) {
  struct Case {
    std::string_view text;
    std::optional<PermissionLevel> want;
    int rank;
  };
  for (const Case& c : std::vector<Case>{{"none", PermissionLevel::kNone, 0},
                                         {"read", PermissionLevel::kRead, 1},
                                         {"write", PermissionLevel::kWrite, 2},
                                         {"inherit", PermissionLevel::kInherit, 0},
                                         {"Write", std::nullopt, 0},
                                         {"read ", std::nullopt, 0},
                                         {"admin", std::nullopt, 0},
                                         {"", std::nullopt, 0}}) {
    EXPECT_EQ(ParsePermissionLevel(c.text), c.want) << c.text;
    EXPECT_EQ(PermissionRank(c.text), c.rank) << c.text;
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
    }
  }
}

}  // namespace
}  // namespace oxvane::metastore
