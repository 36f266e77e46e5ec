/*
 * Works out what a user may do on a table, one table at a time or as the list of tables denied to
 * the user. The single lookup answers administrators at once, then goes through the metadata cache
 * if there is one, and falls to the override repositories otherwise. The list always reads both
 * repositories and applies the same precedence, so the two must be changed together.
 */
#include "metastore/effective_permission.h"

#include <unordered_set>

#include "lib/base/random.h"
#include "metastore/common.h"
#include "metastore/meta_cache.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {

namespace {

Result<PermissionLevel> ResolvePermission(const Context& ctx, TablePermissionRepo& user_perms,
                                          GroupTablePermissionRepo& group_perms, const User& user,
                                          std::string_view table_id) {
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<TablePermission> own,
                           user_perms.Get(ctx, user.id, table_id), "resolve effective permission");
  // The user's own override wins in both directions, whatever it says.
  if (own) return StoredPermissionLevel(own->permission);
  // Reached only when the user has no override of their own, so the groups are not queried
  // otherwise.
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<PermissionLevel> group,
                           group_perms.HighestForUser(ctx, user.id, table_id),
                           "resolve effective group permission");
  if (group) return *group;
  return PermissionLevel::kRead;
}

}  // namespace

Result<PermissionLevel> EffectivePermission(const Context& ctx, TablePermissionRepo& user_perms,
                                            GroupTablePermissionRepo& group_perms, const User& user,
                                            std::string_view table_id) {
  if (IsAdmin(user)) return PermissionLevel::kWrite;
  MetaCache* cache = user_perms.cache();
  if (cache == nullptr) return ResolvePermission(ctx, user_perms, group_perms, user, table_id);
  // The line break keeps the two IDs apart: without it, user "a" with table "bc" and user "ab"
  // with table "c" would share the key "abc".
  std::string key;
  key.reserve(user.id.size() + 1 + table_id.size());
  key.append(user.id).push_back('\n');
  key.append(table_id);
  OX_ASSIGN_OR_RETURN(std::shared_ptr<const PermissionLevel> kept,
                      cache->permissions.Get(key, [&]() -> Result<std::optional<PermissionLevel>> {
                        // A failed read is returned as an error, not as a level, so it can't pass
                        // for the kRead default.
                        OX_ASSIGN_OR_RETURN(
                            PermissionLevel level,
                            ResolvePermission(ctx, user_perms, group_perms, user, table_id));
                        return std::optional<PermissionLevel>(level);
                      }));
  return *kept;
}

Result<std::vector<std::string>> DeniedTableIDsForUser(const Context& ctx,
                                                       TablePermissionRepo& user_perms,
                                                       GroupTablePermissionRepo& group_perms,
                                                       std::string_view user_id) {
  OX_ASSIGN_OR_RETURN_WRAP(std::vector<std::string> group_denied,
                           group_perms.DeniedForUser(ctx, user_id), "resolve group-denied tables");
  std::unordered_set<std::string> denied(group_denied.begin(), group_denied.end());
  OX_ASSIGN_OR_RETURN_WRAP(std::vector<TablePermission> own, user_perms.ListForUser(ctx, user_id),
                           "resolve user-denied tables");
  // Own overrides are applied after the group denials because they win. With groups denying t1 and
  // t2, and own overrides of "read" on t1 and "none" on t3, the result is t2 and t3. Stored text
  // that names no level also lifts a group denial, as it does in ResolvePermission.
  for (const TablePermission& p : own) {
    if (StoredPermissionLevel(p.permission) == PermissionLevel::kNone) {
      denied.insert(p.meta_table_id);
    } else {
      denied.erase(p.meta_table_id);
    }
  }
  return std::vector<std::string>(denied.begin(), denied.end());
}

}  // namespace oxvane::metastore
