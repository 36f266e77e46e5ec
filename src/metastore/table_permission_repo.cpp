/*
 * Reads and changes the permission overrides of single users. Each method forwards to a shared
 * override helper with kUserOverrides, which selects the user side of those helpers, so no SQL is
 * written here. The texts passed last describe the operation, and listing passes one for the query
 * and one for scanning a row.
 */
#include "metastore/table_permission_repo.h"

#include <unordered_set>

#include "lib/base/random.h"
#include "metastore/common.h"
#include "metastore/permission_overrides.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {

Result<std::optional<TablePermission>> TablePermissionRepo::Get(const Context& ctx,
                                                                std::string_view user_id,
                                                                std::string_view table_id) {
  return GetOverride<TablePermission>(*db_, ctx, kUserOverrides, user_id, table_id,
                                      "get table permission");
}

Result<std::vector<TablePermission>> TablePermissionRepo::ListForUser(const Context& ctx,
                                                                      std::string_view user_id) {
  return ListOverrides<TablePermission>(*db_, ctx, kUserOverrides, user_id,
                                        "list table permissions", "scan table permission");
}

// The level text goes on unchecked, so a caller that wants only known levels must test it before
// the call.
Status TablePermissionRepo::Set(const Context& ctx, std::string_view id, std::string_view user_id,
                                std::string_view table_id, std::string_view permission,
                                std::string_view at) {
  return SetOverride(*db_, ctx, kUserOverrides, id, user_id, table_id, permission, at,
                     "set table permission");
}

Status TablePermissionRepo::Delete(const Context& ctx, std::string_view user_id,
                                   std::string_view table_id) {
  return DeleteOverride(*db_, ctx, kUserOverrides, user_id, table_id, "delete table permission");
}

// UserRepo::DeleteUnlessLastAdmin does not call this: it clears the user's overrides inside its
// own transaction, together with the user row.
Status TablePermissionRepo::DeleteAllForUser(const Context& ctx, std::string_view user_id) {
  return DeleteAllOverrides(*db_, ctx, kUserOverrides, user_id,
                            "delete table permissions for user");
}

}  // namespace oxvane::metastore
