/*
 * Stores the table overrides of groups and works out what they add up to for one user. Access by
 * group goes through the shared override functions with kGroupOverrides, while the two queries by
 * user join user_groups themselves and leave the user's own overrides to the caller. The ranking
 * exists twice, as PermissionRank in C++ and as a CASE in SQL, and both must agree when levels
 * change.
 */
#include "metastore/group_table_permission_repo.h"

#include <unordered_set>

#include "lib/base/random.h"
#include "metastore/common.h"
#include "metastore/permission_overrides.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {
namespace {

std::string ScanText(const sql::Row& row) { return sql::AsText(row[0]); }

}  // namespace

Result<std::optional<GroupTablePermission>> GroupTablePermissionRepo::Get(
    const Context& ctx, std::string_view group_id, std::string_view table_id) {
  return GetOverride<GroupTablePermission>(*db_, ctx, kGroupOverrides, group_id, table_id,
                                           "get group table permission");
}

Result<std::vector<GroupTablePermission>> GroupTablePermissionRepo::ListForGroup(
    const Context& ctx, std::string_view group_id) {
  return ListOverrides<GroupTablePermission>(*db_, ctx, kGroupOverrides, group_id,
                                             "list group table permissions",
                                             "scan group table permission");
}

Status GroupTablePermissionRepo::Set(const Context& ctx, std::string_view id,
                                     std::string_view group_id, std::string_view table_id,
                                     std::string_view permission, std::string_view at) {
  return SetOverride(*db_, ctx, kGroupOverrides, id, group_id, table_id, permission, at,
                     "set group table permission");
}

Status GroupTablePermissionRepo::Delete(const Context& ctx, std::string_view group_id,
                                        std::string_view table_id) {
  return DeleteOverride(*db_, ctx, kGroupOverrides, group_id, table_id,
                        "delete group table permission");
}

Status GroupTablePermissionRepo::DeleteAllForGroup(const Context& ctx, std::string_view group_id) {
  return DeleteAllOverrides(*db_, ctx, kGroupOverrides, group_id,
                            "delete group table permissions for group");
}

// Loads the level texts of the user's groups and ranks them here. The texts "none", "write",
// "read" move the candidate from none to write, and read then fails to replace it.
Result<std::optional<PermissionLevel>> GroupTablePermissionRepo::HighestForUser(
    const Context& ctx, std::string_view user_id, std::string_view table_id) {
  // A group without an override on the table adds no row, so it neither grants nor denies
  // anything.
  OX_ASSIGN_OR_RETURN(std::vector<std::string> levels,
                      ListRows<std::string>(
                          *db_, ctx,
                          "SELECT gtp.permission FROM user_groups ug "
                          "JOIN group_table_permissions gtp ON gtp.group_id = ug.group_id "
                          "WHERE ug.user_id = ? AND gtp.meta_table_id = ?",
                          {sql::Text(user_id), sql::Text(table_id)}, 1,
                          "highest group permission for user", "scan group permission", ScanText));
  // Stays empty when no row was found, which lets callers tell "no group decides" from a group
  // level of "none".
  std::optional<PermissionLevel> best;
  for (const std::string& text : levels) {
    const PermissionLevel level = StoredPermissionLevel(text);
    // A later level replaces the candidate only when it ranks strictly higher.
    if (!best || PermissionRank(level) > PermissionRank(*best)) best = level;
  }
  return best;
}

// Overrides are gathered per table and scored 2 for write, 1 for read and 0 for other text; a
// maximum of 0 means no group opens the table. "none" with "read" gives 1 and is left out. A table
// without group overrides forms no SQL group and is not listed. Unknown text alone does list its
// table, although HighestForUser reads it as kInherit.
Result<std::vector<std::string>> GroupTablePermissionRepo::DeniedForUser(const Context& ctx,
                                                                         std::string_view user_id) {
  return ListRows<std::string>(
      *db_, ctx,
      "SELECT gtp.meta_table_id FROM user_groups ug "
      "JOIN group_table_permissions gtp ON gtp.group_id = ug.group_id "
      "WHERE ug.user_id = ? GROUP BY gtp.meta_table_id "
      "HAVING MAX(CASE gtp.permission WHEN 'write' THEN 2 WHEN 'read' THEN 1 ELSE 0 END) = 0",
      {sql::Text(user_id)}, 1, "list group-denied tables for user", "scan group-denied table",
      ScanText);
}

}  // namespace oxvane::metastore
