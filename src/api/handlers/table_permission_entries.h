#pragma once

// The body of the table-permission setters (per user and per group):
// {"permissions": [{"meta_table_id": ..., "permission": ...}, ...]}, and the
// levels such a request may name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpx/json_body.h"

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

}  // namespace oxvane::handlers
