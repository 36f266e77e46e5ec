#include "api/admin/table_permissions.h"

#include <utility>

#include "lib/base/strings.h"
#include "wire/errors.h"

namespace oxvane::handlers {
std::optional<std::vector<PermissionEntry>> ReadPermissionEntries(const wire::BodyFields& body) {
  std::vector<PermissionEntry> entries;
  const json::Value* list = body.Find("permissions");
  if (list == nullptr || list->is_null()) return entries;
  if (!list->is_array()) return std::nullopt;
  for (const json::Value& item : list->get_array()) {
    if (!item.is_object() && !item.is_null()) return std::nullopt;
    wire::BodyFields fields(item);
    PermissionEntry e;
    fields.Get("meta_table_id", &e.meta_table_id);
    fields.Get("permission", &e.permission);
    if (!fields.ok()) return std::nullopt;
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<CheckedEntry> CheckPermissionEntry(const Context& ctx, metastore::MetaRepo& meta,
                                          const PermissionEntry& e) {
  std::optional<metastore::PermissionLevel> level = metastore::ParsePermissionLevel(e.permission);
  if (!level) return wire::Fail(wire::kInvalidField, "unknown permission: " + Quote(e.permission));
  Result<std::optional<metastore::MetaTable>> table = meta.GetTable(ctx, e.meta_table_id);
  if (!table.ok()) return wire::Fail(wire::kLookupFailed, table.status());
  if (!table->has_value()) {
    return wire::Fail(wire::kInvalidField, "unknown table: " + Quote(e.meta_table_id));
  }
  return CheckedEntry{*level, std::move(**table)};
}

}  // namespace oxvane::handlers
