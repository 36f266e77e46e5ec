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
#include "metastore/meta_repo.h"
#include "metastore/user_repo.h"

namespace oxvane::handlers {

class GroupHandler {
 public:
  GroupHandler(metastore::GroupRepo& groups,
               metastore::GroupTablePermissionRepo& group_table_permissions,
               metastore::UserRepo& users, metastore::MetaRepo& meta_repo,
               metastore::AuditLogRepo& audit_repo);
  GroupHandler(const GroupHandler&) = delete;
  GroupHandler& operator=(const GroupHandler&) = delete;

  // GET /groups: {"groups": [...]}, newest first, each with its member count.
  void ListGroups(http::Request& req, http::ResponseWriter& w);
  // POST /groups {"name"}: 201 with the new group. 400 `missing_field` for an
  // empty name, 409 `already_exists` for a name taken byte for byte.
  void CreateGroup(http::Request& req, http::ResponseWriter& w);
  // PATCH /groups/{id} {"name"}: 200 with the group as re-read.
  void UpdateGroup(http::Request& req, http::ResponseWriter& w);
  // DELETE /groups/{id}: removes the overrides, the memberships, then the group
  // (no transaction); 200 {"status":"ok"}.
  void DeleteGroup(http::Request& req, http::ResponseWriter& w);
  // GET /groups/{id}/members: {"members": [...]} by e-mail ascending.
  void ListMembers(http::Request& req, http::ResponseWriter& w);
  // PUT /groups/{id}/members {"user_ids"}: checks every ID first (unknown users
  // and administrators are refused with 400 `invalid_field`), then replaces the
  // membership atomically; answers as ListMembers.
  void SetMembers(http::Request& req, http::ResponseWriter& w);
  // GET /groups/{id}/table-permissions: {"permissions": [...]}, leaving out
  // overrides whose table has left the catalogue.
  void ListGroupTablePermissions(http::Request& req, http::ResponseWriter& w);
  // PUT /groups/{id}/table-permissions {"permissions": [{meta_table_id,
  // permission}]}: applies the entries one at a time in the order sent ("inherit"
  // removes the override), auditing each real change; the first failing entry
  // stops the request and earlier entries stay applied. Answers as
  // ListGroupTablePermissions.
  void SetGroupTablePermissions(http::Request& req, http::ResponseWriter& w);

 private:
  // The group named by the path parameter `id`; writes the error answer and
  // returns nullopt when it cannot be read or does not exist.
  std::optional<metastore::Group> RequireGroup(http::Request& req, http::ResponseWriter& w);
  void WriteMembers(http::Request& req, http::ResponseWriter& w, const metastore::Group& group);
  void WriteTablePermissions(http::Request& req, http::ResponseWriter& w,
                             const metastore::Group& group);

  metastore::GroupRepo& groups_;
  metastore::GroupTablePermissionRepo& group_table_permissions_;
  metastore::UserRepo& users_;
  metastore::MetaRepo& meta_repo_;
  metastore::AuditLogRepo& audit_repo_;
};

}  // namespace oxvane::handlers
