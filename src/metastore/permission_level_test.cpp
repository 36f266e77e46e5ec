/*
 * Checks the parsing, naming and ranking of permission levels with two tables of cases: one takes
 * a text through parse, stored level, rank and name, the other compares stored levels with needed
 * ones.
 */
#include "metastore/permission_level.h"

#include <string>
#include <utility>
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
  // Matching is exact, so a capital letter or a trailing space makes a text unknown. "Write"
  // parses to nullopt and, as a stored text, becomes kInherit with rank 0, not the rank 2 of
  // "write".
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
    EXPECT_EQ(StoredPermissionLevel(c.text), c.stored) << c.text;
    EXPECT_EQ(PermissionRank(c.stored), c.rank) << c.text;
    // Only a text that parsed has a level to name; dereferencing an empty `want` would be
    // undefined.
    if (c.want) {
      EXPECT_EQ(ToString(*c.want), c.text);
    }
  }
}

// A stored text's level compares by rank: "inherit" and text naming no level
// rank as "none".
TEST(PermissionLevelTest, StoredLevelsCompareByRank) {
  const std::vector<std::pair<std::string_view, int>> haves = {
      {"none", 0}, {"read", 1}, {"write", 2}, {"inherit", 0}, {"bogus", 0}, {"", 0}};
  const std::vector<std::pair<PermissionLevel, int>> needs = {{PermissionLevel::kNone, 0},
                                                              {PermissionLevel::kRead, 1},
                                                              {PermissionLevel::kWrite, 2},
                                                              {PermissionLevel::kInherit, 0}};
  // Each of the six texts meets each of the four needs, and the expected result comes from the
  // ranks written above. "bogus" (0) satisfies kNone and kInherit, as 0 >= 0, but not kRead, as 0
  // >= 1.
  for (const auto& [have, have_rank] : haves) {
    for (const auto& [need, need_rank] : needs) {
      EXPECT_EQ(PermissionAtLeast(StoredPermissionLevel(have), need), have_rank >= need_rank)
          << have << " >= " << ToString(need);
    }
  }
}

}  // namespace
}  // namespace oxvane::metastore
