#pragma once

// The resolution of a user's level on a table from the user's own override and
// the overrides of the user's groups. Administrators take no part: they always
// hold "write" and nothing is read for them. A resolution is kept in the
// metadata cache of `user_perms` when it has one (metastore/meta_cache.h),
// else read afresh every time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/permission_level.h"
#include "metastore/table_permission_repo.h"
#include "metastore/user_repo.h"

namespace oxvane::metastore {

// The user's level on the table: kWrite for an administrator; else the level
// of the user's own override (kInherit for stored text naming no level, which
// still wins over the groups); else the best group override; else kRead.
Result<PermissionLevel> EffectivePermission(const Context& ctx, TablePermissionRepo& user_perms,
                                            GroupTablePermissionRepo& group_perms, const User& user,
                                            std::string_view table_id);

// The tables on which EffectivePermission of this (non-administrator) user is
// "none", each once, in no fixed order. Does not look at the role.
Result<std::vector<std::string>> DeniedTableIDsForUser(const Context& ctx,
                                                       TablePermissionRepo& user_perms,
                                                       GroupTablePermissionRepo& group_perms,
                                                       std::string_view user_id);

}  // namespace oxvane::metastore
