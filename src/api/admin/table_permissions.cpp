/*
 * Turns a permissions request into changes of one owner's overrides, and lists overrides as an
 * answer. A setter passes the body through ReadPermissionEntries, which looks at JSON types only,
 * and then hands the entries to ApplyPermissionEntries, which has each one checked by
 * CheckPermissionEntry just before it is applied. WriteOverrides serves the getters and adds
 * schema and table names from the catalogue. The two templates let users and groups share this
 * code through their own row and repository types.
 */
#include "api/admin/table_permissions.h"

#include <utility>

#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/table_permission_repo.h"
#include "wire/errors.h"
#include "wire/write.h"

namespace oxvane::handlers {

std::optional<std::vector<PermissionEntry>> ReadPermissionEntries(const wire::BodyFields& body) {
  std::vector<PermissionEntry> entries;
  const json::Value* list = body.Find("permissions");
  // An empty list is a valid request: applying it loops zero times and changes nothing.
  if (list == nullptr || list->is_null()) return entries;
  if (!list->is_array()) return std::nullopt;
  for (const json::Value& item : list->get_array()) {
    if (!item.is_object() && !item.is_null()) return std::nullopt;
    wire::BodyFields fields(item);
    PermissionEntry e;
    fields.Get("meta_table_id", &e.meta_table_id);
    fields.Get("permission", &e.permission);
    // One check covers both reads above, so a wrong type in either field rejects the whole list
    // before anything is applied.
    if (!fields.ok()) return std::nullopt;
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<CheckedEntry> CheckPermissionEntry(const Context& ctx, metastore::MetaRepo& meta,
                                          const PermissionEntry& e) {
  // The level is checked before the table, so a bad level costs no lookup, and an entry with both
  // wrong is reported for its permission.
  std::optional<metastore::PermissionLevel> level = metastore::ParsePermissionLevel(e.permission);
  if (!level) return wire::Fail(wire::kInvalidField, "unknown permission: " + Quote(e.permission));
  Result<std::optional<metastore::MetaTable>> table = meta.GetTable(ctx, e.meta_table_id);
  if (!table.ok()) return wire::Fail(wire::kLookupFailed, table.status());
  if (!table->has_value()) {
    return wire::Fail(wire::kInvalidField, "unknown table: " + Quote(e.meta_table_id));
  }
  return CheckedEntry{*level, std::move(**table)};
}

template <typename Override>
Status WriteOverrides(const Context& ctx, metastore::MetaRepo& meta, http::ResponseWriter& w,
                      const Result<std::vector<Override>>& overrides) {
  // Taking the Result itself lets a caller pass a repository's list call straight in and leave its
  // failure to be answered here.
  if (!overrides.ok()) return wire::Fail(wire::kListFailed, overrides.status());
  TablePermissionsAnswer out;
  for (const Override& p : *overrides) {
    Result<std::optional<metastore::MetaTable>> table = meta.GetTable(ctx, p.meta_table_id);
    if (!table.ok()) return wire::Fail(wire::kLookupFailed, table.status());
    if (!table->has_value()) continue;  // the table has left the catalogue
    out.permissions.push_back(
        {p.meta_table_id, (*table)->schema_name, (*table)->table_name, p.permission});
  }
  return wire::Reply(w, 200, out);
}

// The template bodies live in this source file, so a further row type needs its own instantiation
// here, or its callers will not link.
template Status WriteOverrides(const Context&, metastore::MetaRepo&, http::ResponseWriter&,
                               const Result<std::vector<metastore::TablePermission>>&);
template Status WriteOverrides(const Context&, metastore::MetaRepo&, http::ResponseWriter&,
                               const Result<std::vector<metastore::GroupTablePermission>>&);

template <typename OverrideRepo>
Status ApplyPermissionEntries(const Context& ctx, OverrideRepo& repo, const OverrideChange& change,
                              const std::vector<PermissionEntry>& entries) {
  for (const PermissionEntry& e : entries) {
    OX_ASSIGN_OR_RETURN(CheckedEntry checked, CheckPermissionEntry(ctx, change.meta, e));
    // Read inside the loop, so an entry sees what earlier ones wrote. If a list names one table
    // twice with the same new level, the first is stored and audited and the second is skipped as
    // no change.
    auto current = repo.Get(ctx, change.owner_id, e.meta_table_id);
    if (!current.ok()) return wire::Fail(wire::kLookupFailed, current.status());
    // This may be a view into `current`, which therefore has to stay alive until the comparison is
    // done.
    std::string_view current_level = current->has_value()
                                         ? std::string_view((*current)->permission)
                                         : ToString(metastore::PermissionLevel::kInherit);
    // No stored row counts as "inherit", so sending "inherit" for such a table stops here and
    // Delete is called only when there is a row to remove.
    if (e.permission == current_level) continue;

    if (checked.level == metastore::PermissionLevel::kInherit) {
      if (Status st = repo.Delete(ctx, change.owner_id, e.meta_table_id); !st.ok()) {
        return wire::Fail(wire::kDeleteFailed, st);
      }
    } else if (Status st = repo.Set(ctx, NewUUID(), change.owner_id, e.meta_table_id, e.permission,
                                    change.now);
               !st.ok()) {
      return wire::Fail(wire::kSetFailed, st);
    }

    const metastore::MetaTable& t = checked.table;
    // Built only after the write has succeeded, so a failed Set or Delete leaves no audit entry.
    // The strings are copied because `change` holds only views.
    metastore::AuditLogEntry entry{
        .id = NewUUID(),
        .data_source_id = t.data_source_id,
        .user_id = std::string(change.caller_id),
        .action = std::string(change.action),
        .target = change.target(t),
        .details = change.details(e.permission),
        .created_at = std::string(change.now),
    };
    if (Status st = change.audit.Record(ctx, entry); !st.ok()) {
      return wire::Fail(wire::kAuditLogFailed, st);
    }
  }
  return Status();
}

// One instantiation for each repository type, for the same reason as above; a new one must offer
// matching Get, Set and Delete calls.
template Status ApplyPermissionEntries(const Context&, metastore::TablePermissionRepo&,
                                       const OverrideChange&, const std::vector<PermissionEntry>&);
template Status ApplyPermissionEntries(const Context&, metastore::GroupTablePermissionRepo&,
                                       const OverrideChange&, const std::vector<PermissionEntry>&);

}  // namespace oxvane::handlers
