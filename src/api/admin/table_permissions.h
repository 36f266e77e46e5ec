#pragma once

// The table-permission setters (per user and per group), written once: the
// body {"permissions": [{"meta_table_id": ..., "permission": ...}, ...]}, the
// levels such a request may name, the applying of its entries to one owner's
// overrides; and the getters' answer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/http.h"
#include "metastore/audit_log_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/permission_level.h"
#include "wire/json_body.h"

namespace oxvane::handlers {

struct PermissionEntry {
  std::string meta_table_id;
  std::string permission;  // as sent; checked by CheckPermissionEntry
};

// The `permissions` list in the order sent; nullopt when the list or one of its
// entries has the wrong JSON type. A missing or null list is empty, a null
// entry has empty fields.
std::optional<std::vector<PermissionEntry>> ReadPermissionEntries(const wire::BodyFields& body);

// An entry that may be applied: its level and its table. A setter stores a
// level other than kInherit; kInherit asks for no override (the setter removes
// the stored one).
struct CheckedEntry {
  metastore::PermissionLevel level;
  metastore::MetaTable table;
};

// Checks one entry before it is applied: its level must be one a request may
// name (400 `invalid_field` "unknown permission: <quoted>") and its table must
// exist (400 `invalid_field` "unknown table: <quoted>", 500 `lookup_failed`).
Result<CheckedEntry> CheckPermissionEntry(const Context& ctx, metastore::MetaRepo& meta,
                                          const PermissionEntry& e);

// One table-permission override of a user or a group.
struct TablePermissionAnswer {
  std::string meta_table_id;
  std::string schema_name;
  std::string table_name;
  std::string permission;
};
BOOST_DESCRIBE_STRUCT(TablePermissionAnswer, (),
                      (meta_table_id, schema_name, table_name, permission))

struct TablePermissionsAnswer {
  std::vector<TablePermissionAnswer> permissions;
};
BOOST_DESCRIBE_STRUCT(TablePermissionsAnswer, (), (permissions))

// Answers 200 with the overrides (a user's TablePermission or a group's
// GroupTablePermission rows) on tables that still exist: 500 `list_failed`
// when `overrides` failed, 500 `lookup_failed`.
template <typename Override>
Status WriteOverrides(const Context& ctx, metastore::MetaRepo& meta, http::ResponseWriter& w,
                      const Result<std::vector<Override>>& overrides);

// One setter request on the overrides of one owner (a user or a group).
struct OverrideChange {
  metastore::MetaRepo& meta;
  metastore::AuditLogRepo& audit;
  std::string_view caller_id;  // the acting administrator
  std::string_view now;        // the request's time: new overrides and audit entries
  std::string_view owner_id;
  // The audit log's action of every applied change, and the target and details
  // naming the owner, of a change of `table` to the level sent.
  std::string_view action;
  std::function<std::string(const metastore::MetaTable& table)> target;
  std::function<std::string(std::string_view permission)> details;
};

// Applies `entries` to the owner's overrides in `repo` (a TablePermissionRepo
// or a GroupTablePermissionRepo) one at a time in the order sent: an entry
// naming the stored level ("inherit" for none) changes nothing; "inherit"
// removes the override, another level stores it; each real change is written
// to the audit log. The first failing entry stops the request and leaves the
// ones before it applied and audited: 400 as CheckPermissionEntry, 500
// `lookup_failed`, `delete_failed`, `set_failed`, `audit_log_failed`.
template <typename OverrideRepo>
Status ApplyPermissionEntries(const Context& ctx, OverrideRepo& repo, const OverrideChange& change,
                              const std::vector<PermissionEntry>& entries);

}  // namespace oxvane::handlers
