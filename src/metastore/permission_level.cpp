/*
 * Turns permission text into levels and orders levels by rank; every comparison goes through
 * PermissionRank because the enum itself places kInherit last, above kWrite.
 */
#include "metastore/permission_level.h"

#include "lib/base/enum_names.h"

namespace oxvane::metastore {

int PermissionRank(PermissionLevel level) {
  switch (level) {
    case PermissionLevel::kWrite:
      return 2;
    case PermissionLevel::kRead:
      return 1;
    case PermissionLevel::kNone:
    case PermissionLevel::kInherit:
      return 0;
  }
  // Reached only by a value outside the enum, which then ranks lowest, as kNone does.
  return 0;
}

std::optional<PermissionLevel> ParsePermissionLevel(std::string_view text) {
  return EnumNamed<PermissionLevel>(kPermissionLevelNames, text);
}

PermissionLevel StoredPermissionLevel(std::string_view text) {
  return ParsePermissionLevel(text).value_or(PermissionLevel::kInherit);
}

bool PermissionAtLeast(PermissionLevel have, PermissionLevel need) {
  return PermissionRank(have) >= PermissionRank(need);
}

}  // namespace oxvane::metastore
