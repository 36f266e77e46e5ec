#pragma once

// User administration under /api/v1/auth/users: accounts, roles, passwords,
// the groups of a user and per-table permission overrides. The rules that
// protect the instance's own administration live here: at least one
// administrator always remains, nobody deletes their own account, only
// administrators change roles.
//
// Built once at start from its Deps, whose references must outlive it, and
// shared by every request thread; no state of its own. The router puts
// RequireAuth in front of every route and RequireAdmin in front of all but
// UpdateUser and ChangePassword, which admit the user themselves or an
// administrator.

#include <optional>
#include <string_view>

#include "lib/http/http.h"
#include "metastore/audit_log_repo.h"
#include "metastore/group_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/table_permission_repo.h"
#include "metastore/user_repo.h"
#include "security/settings.h"

namespace oxvane::handlers {

class UserAdminHandler {
 public:
  struct Deps {
    // The live settings (password policy, body cap); null: the defaults.
    const security::Store* security = nullptr;
    metastore::UserRepo& users;
    metastore::TablePermissionRepo& table_permissions;
    metastore::GroupRepo& groups;
    metastore::MetaRepo& meta_repo;
    metastore::AuditLogRepo& audit_repo;
  };

  explicit UserAdminHandler(Deps deps);
  UserAdminHandler(const UserAdminHandler&) = delete;
  UserAdminHandler& operator=(const UserAdminHandler&) = delete;

  Status ListUsers(http::Request& req, http::ResponseWriter& w);
  Status CreateUser(http::Request& req, http::ResponseWriter& w);
  // PATCH /auth/users/{id}: the checks of the role and the e-mail and the
  // write see one state of the user (one write turn), so a role left out of
  // the body is the stored one, not one read before a concurrent change.
  Status UpdateUser(http::Request& req, http::ResponseWriter& w, const metastore::User& caller);
  Status DeleteUser(http::Request& req, http::ResponseWriter& w, const metastore::User& caller);
  Status ChangePassword(http::Request& req, http::ResponseWriter& w, const metastore::User& caller);
  Status ListUserGroups(http::Request& req, http::ResponseWriter& w);
  Status ListTablePermissions(http::Request& req, http::ResponseWriter& w);
  // Applies the entries one at a time in the order sent ("inherit" removes the
  // override), auditing each real change; the first failing entry stops the
  // request and earlier entries stay applied.
  Status SetTablePermissions(http::Request& req, http::ResponseWriter& w,
                             const metastore::User& caller);

 private:
  // The user named by the path's `id`: 500 `lookup_failed`, 404 `not_found`.
  Result<metastore::User> LoadPathUser(const http::Request& req, metastore::UserRepo& users);
  // The target of a table-permission route: a user who is not an administrator.
  Result<metastore::User> TablePermissionTarget(const http::Request& req);
  // Answers the user's overrides on tables that still exist.
  Status WriteTablePermissions(http::ResponseWriter& w, const Context& ctx,
                               const metastore::User& user);

  Deps d_;
};

}  // namespace oxvane::handlers
