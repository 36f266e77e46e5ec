#pragma once

// The levels of a table permission, lowest first. The stores keep whatever
// level text they are given; code ranks and compares the parsed level.
// "inherit" is no stored level: a request names it to remove an override.

#include <array>
#include <optional>
#include <string_view>

namespace oxvane::metastore {

enum class PermissionLevel { kNone, kRead, kWrite, kInherit };

inline constexpr std::array<std::string_view, 4> kPermissionLevelNames = {"none", "read", "write",
                                                                          "inherit"};

inline std::string_view ToString(PermissionLevel level) {
  return kPermissionLevelNames[static_cast<size_t>(level)];
}

// The level named exactly by `text` ("none", "read", "write", "inherit"), or
// nullopt.
std::optional<PermissionLevel> ParsePermissionLevel(std::string_view text);

// The level of an override's stored text, read once where the store is read:
// the level it names, else kInherit, which ranks as "none" but is no denial.
PermissionLevel StoredPermissionLevel(std::string_view text);

// kNone 0, kRead 1, kWrite 2, kInherit 0.
int PermissionRank(PermissionLevel level);
// True when `have` ranks at least as high as `need`.
bool PermissionAtLeast(PermissionLevel have, PermissionLevel need);

}  // namespace oxvane::metastore
