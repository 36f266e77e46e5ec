/*
 * Puts a permission check in front of the record store for callers that act on behalf of a user.
 * The five operations share one shape: Open checks the user's level and resolves the table, then
 * the matching store call does the work on what Open returned. An error from Open ends the
 * operation before the store reads or writes a row. Nothing is kept between calls, so a changed
 * permission is looked up afresh by the next one.
 */
#include "scripting/table_access.h"

#include <utility>

#include "metastore/effective_permission.h"

namespace oxvane::scripting {

TableAccess::TableAccess(Deps deps) : d_(std::move(deps)) {}

// Authorisation comes before the table is looked up, so that a caller who may
// not write learns nothing of whether the table exists.
Result<records::EditableTable> TableAccess::Open(const Context& ctx, const metastore::User* user,
                                                 std::string_view table_id,
                                                 metastore::PermissionLevel level) {
  // Must stay ahead of the lookup below, which dereferences the user.
  if (user == nullptr) return Status::Of(kErrPermissionDenied);
  // A failed lookup is returned as an error with its own prefix, so it is not mistaken for a
  // refusal.
  OX_ASSIGN_OR_RETURN_WRAP(
      metastore::PermissionLevel have,
      metastore::EffectivePermission(ctx, d_.table_perms, d_.group_perms, *user, table_id),
      "resolve permission");
  // Levels are ordered, so a user with write access also passes a check for read.
  if (!metastore::PermissionAtLeast(have, level)) return Status::Of(kErrPermissionDenied);
  return d_.store.Editable(ctx, table_id);
}

Result<std::optional<records::Record>> TableAccess::GetRecord(const Context& ctx,
                                                              const metastore::User* user,
                                                              std::string_view table_id,
                                                              const boost::json::value& key) {
  OX_ASSIGN_OR_RETURN(records::EditableTable t,
                      Open(ctx, user, table_id, metastore::PermissionLevel::kRead));
  return d_.store.GetAsStored(ctx, t, key);
}

Result<std::vector<records::Record>> TableAccess::Query(const Context& ctx,
                                                        const metastore::User* user,
                                                        std::string_view table_id,
                                                        const boost::json::object* filter,
                                                        int64_t limit, int64_t offset) {
  OX_ASSIGN_OR_RETURN(records::EditableTable t,
                      Open(ctx, user, table_id, metastore::PermissionLevel::kRead));
  // Zero, negative and too large limits all become the maximum: 0, -5 and 5000 each read up to
  // 1000 rows. This has to come before the cast below, which would turn -5 into a huge unsigned
  // number.
  if (limit < 1 || limit > kMaxQueryLimit) limit = kMaxQueryLimit;
  return d_.store.ListAsStored(ctx, t, filter, static_cast<uint64_t>(limit), offset);
}

Result<std::optional<records::Record>> TableAccess::CreateRecord(
    const Context& ctx, const metastore::User* user, std::string_view table_id,
    const boost::json::object& values) {
  OX_ASSIGN_OR_RETURN(records::EditableTable t,
                      Open(ctx, user, table_id, metastore::PermissionLevel::kWrite));
  return d_.store.CreateAsGiven(ctx, t, values);
}

Result<std::optional<records::Record>> TableAccess::UpdateRecord(
    const Context& ctx, const metastore::User* user, std::string_view table_id,
    const boost::json::value& key, const boost::json::object& values) {
  OX_ASSIGN_OR_RETURN(records::EditableTable t,
                      Open(ctx, user, table_id, metastore::PermissionLevel::kWrite));
  return d_.store.UpdateAsGiven(ctx, t, key, values);
}

Result<bool> TableAccess::DeleteRecord(const Context& ctx, const metastore::User* user,
                                       std::string_view table_id, const boost::json::value& key) {
  // Deleting asks for the same level as creating and updating; there is no separate one for it.
  OX_ASSIGN_OR_RETURN(records::EditableTable t,
                      Open(ctx, user, table_id, metastore::PermissionLevel::kWrite));
  return d_.store.DeleteAsGiven(ctx, t, key);
}

}  // namespace oxvane::scripting
