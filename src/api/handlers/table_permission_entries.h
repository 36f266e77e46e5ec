#pragma once

// The body of the table-permission setters (per user and per group):
// {"permissions": [{"meta_table_id": ..., "permission": ...}, ...]}, and the
// levels such a request may name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpx/json_body.h"
#include "lib/base/context.h"
#include "lib/http/http.h"
#include "metastore/meta_repo.h"

namespace oxvane::handlers {

// Asks for no override: the setter removes the stored one.
inline constexpr std::string_view kInheritPermission = "inherit";

// "none", "read", "write" or "inherit", exactly.
bool IsRequestedPermission(std::string_view level);

struct PermissionEntry {
  std::string meta_table_id;
  std::string permission;
};

// The `permissions` list in the order sent; nullopt when the list or one of its
// entries has the wrong JSON type. A missing or null list is empty, a null
// entry has empty fields.
std::optional<std::vector<PermissionEntry>> ReadPermissionEntries(const httpx::BodyFields& body);

// Checks one entry before it is applied: its level must be one a request may
// name and its table must exist. On failure it answers (400 invalid_field, or
// 500 lookup_failed) and returns nullopt; else it returns the table.
std::optional<metastore::MetaTable> CheckPermissionEntry(const Context& ctx,
                                                         metastore::MetaRepo& meta,
                                                         const PermissionEntry& e,
                                                         http::ResponseWriter& w);

}  // namespace oxvane::handlers
