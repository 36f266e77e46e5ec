#pragma once

// The body of the table-permission setters (per user and per group):
// {"permissions": [{"meta_table_id": ..., "permission": ...}, ...]}, and the
// levels such a request may name; and the getters' answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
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

}  // namespace oxvane::handlers
