/*
 * Parses the permission list out of a request body, then vets its entries one at a time.
 * ReadPermissionEntries checks the JSON shape alone, so the strings it returns still have to pass
 * CheckPermissionEntry before they are applied. Both return nullopt on failure, but only
 * CheckPermissionEntry has then written a response, so its caller must not write another.
 */
#include "api/handlers/table_permission_entries.h"

#include <utility>

#include "httpx/write.h"
#include "lib/base/strings.h"

namespace oxvane::handlers {

bool IsRequestedPermission(std::string_view level) {
  return level == "none" || level == "read" || level == "write" || level == kInheritPermission;
}

std::optional<std::vector<PermissionEntry>> ReadPermissionEntries(const httpx::BodyFields& body) {
  std::vector<PermissionEntry> entries;
  const json::Value* list = body.Find("permissions");
  if (list == nullptr || list->is_null()) return entries;
  if (!list->is_array()) return std::nullopt;
  for (const json::Value& item : list->get_array()) {
    // A null item gets through with both strings empty; CheckPermissionEntry later refuses it, as
    // "" is no level.
    if (!item.is_object() && !item.is_null()) return std::nullopt;
    httpx::BodyFields fields(item);
    PermissionEntry e;
    fields.Get("meta_table_id", &e.meta_table_id);
    fields.Get("permission", &e.permission);
    if (!fields.ok()) return std::nullopt;
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<metastore::MetaTable> CheckPermissionEntry(const Context& ctx,
                                                         metastore::MetaRepo& meta,
                                                         const PermissionEntry& e,
                                                         http::ResponseWriter& w) {
  // Tested before the lookup, so a bad level costs no repository call.
  if (!IsRequestedPermission(e.permission)) {
    httpx::WriteError(w, 400, "invalid_field", "unknown permission: " + Quote(e.permission));
    return std::nullopt;
  }
  Result<std::optional<metastore::MetaTable>> table = meta.GetTable(ctx, e.meta_table_id);
  if (!table.ok()) {
    httpx::WriteError(w, 500, "lookup_failed", table.status().message());
    return std::nullopt;
  }
  if (!table->has_value()) {
    httpx::WriteError(w, 400, "invalid_field", "unknown table: " + Quote(e.meta_table_id));
    return std::nullopt;
  }
  return std::move(**table);
}

}  // namespace oxvane::handlers
