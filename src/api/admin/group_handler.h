#pragma once

// The administrators' management of groups under /api/v1/groups: creating,
// renaming and deleting groups, setting their members and setting per-table
// permission overrides that apply to every member.
//
// The router puts RequireAuth and RequireAdmin in front of every route. The
// handler holds references to its repositories, which must outlive it, and
// keeps no state of its own, so one instance serves every request thread.
// Every route with {id} resolves the group before reading the body: an unknown
// group answers 404 `not_found` "group not found" whatever the body.
//
// Changes answer with the resulting state (200, or 201 for a creation); only
// table-permission changes are written to the audit log, one entry per changed
// override. A store failure ends the request with a 500 answer carrying the
// store's text; nothing already written is undone.

#include "lib/http/http.h"
#include "metastore/audit_log_repo.h"
#include "metastore/group_repo.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/user_repo.h"

namespace oxvane::handlers {

class GroupHandler {
 public:
  struct Deps {
    metastore::GroupRepo& groups;
    metastore::GroupTablePermissionRepo& group_table_permissions;
    metastore::UserRepo& users;
    metastore::MetaRepo& meta_repo;
    metastore::AuditLogRepo& audit_repo;
  };

  explicit GroupHandler(Deps deps);
  GroupHandler(const GroupHandler&) = delete;
  GroupHandler& operator=(const GroupHandler&) = delete;

  // GET /groups: {"groups": [...]}, newest first, each with its member count.
  Status ListGroups(http::Request& req, http::ResponseWriter& w);
  // POST /groups {"name"}: 201 with the new group. 400 `missing_field` for an
  // empty name, 409 `already_exists` for a name taken byte for byte.
  Status CreateGroup(http::Request& req, http::ResponseWriter& w);
  // PATCH /groups/{id} {"name"}: 200 with the group as re-read and its
  // version as the ETag; a stale If-Match or body `version` answers 412
  // `version_mismatch` and changes nothing.
  Status UpdateGroup(http::Request& req, http::ResponseWriter& w);
  // DELETE /groups/{id}: removes the overrides, the memberships, then the group
  // (no transaction); 200 {"status":"ok"}.
  Status DeleteGroup(http::Request& req, http::ResponseWriter& w);
  // GET /groups/{id}/members: {"members": [...], "version"} by e-mail
  // ascending, the group's version also as the ETag.
  Status ListMembers(http::Request& req, http::ResponseWriter& w);
  // PUT /groups/{id}/members {"user_ids"}: checks every ID first (unknown users
  // and administrators are refused with 400 `invalid_field`), then replaces the
  // membership atomically and counts a new version; answers as ListMembers.
  // With If-Match or a body `version` naming another version than the stored
  // one: 412 `version_mismatch`, nothing changed.
  Status SetMembers(http::Request& req, http::ResponseWriter& w);
  // GET /groups/{id}/table-permissions: {"permissions": [...]}, leaving out
  // overrides whose table has left the catalogue.
  Status ListGroupTablePermissions(http::Request& req, http::ResponseWriter& w);
  // PUT /groups/{id}/table-permissions {"permissions": [{meta_table_id,
  // permission}]}: applies the entries one at a time in the order sent ("inherit"
  // removes the override), auditing each real change; the first failing entry
  // stops the request and earlier entries stay applied. Answers as
  // ListGroupTablePermissions.
  Status SetGroupTablePermissions(http::Request& req, http::ResponseWriter& w);

 private:
  // A group with its members as read together.
  struct MembersOf {
    metastore::Group group;
    std::vector<metastore::User> members;
  };

  // The group named by the path parameter `id`, read through `groups`: 500
  // `lookup_failed`, 404 `not_found` "group not found".
  Result<metastore::Group> RequireGroup(const http::Request& req, metastore::GroupRepo& groups);
  // Whether another group holds `name`: 409 `already_exists` when it does.
  Status CheckNameFree(const Context& ctx, metastore::GroupRepo& groups, std::string_view name);
  Result<MembersOf> ReadMembers(const Context& ctx, metastore::GroupRepo& groups,
                                const metastore::Group& group);
  // 200 with the members and the group's version, also as the ETag.
  Status WriteMembers(http::ResponseWriter& w, const MembersOf& read);
  Status WriteTablePermissions(const Context& ctx, http::ResponseWriter& w,
                               const metastore::Group& group);

  Deps d_;
};

}  // namespace oxvane::handlers
