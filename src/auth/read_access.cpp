/*
 * Decides whether the caller of a request may read a table, and carries that decision maker on the
 * request. WithReadAccess stores a CallerReadAccess as a request value, and ReadAccessFromContext
 * hands it back or falls back to an object that refuses every table. MayRead answers from the
 * remembered decisions first and asks the repositories only for a table not yet decided.
 */
#include "auth/read_access.h"

#include <utility>

#include "metastore/effective_permission.h"
#include "metastore/permission_level.h"

namespace oxvane::auth {
namespace {

class NoTable final : public records::TableReadAccess {
 public:
  Result<bool> MayRead(const Context&, std::string_view) const override { return false; }
};

// The request's value: a private type, so only this file puts one there.
struct ContextReadAccess {
  std::shared_ptr<const CallerReadAccess> access;
};

}  // namespace

CallerReadAccess::CallerReadAccess(metastore::TablePermissionRepo user_perms,
                                   metastore::GroupTablePermissionRepo group_perms,
                                   metastore::MetaRepo meta,
                                   std::shared_ptr<const metastore::User> user)
    : user_perms_(std::move(user_perms)),
      group_perms_(std::move(group_perms)),
      meta_(std::move(meta)),
      user_(std::move(user)) {}

void CallerReadAccess::Decided(std::string_view table_id, bool readable) const {
  std::lock_guard<std::mutex> lock(mu_);
  decided_.insert_or_assign(std::string(table_id), readable);
}

// The lock is not held during Decide, so slow lookups do not block other tables. Two threads may
// decide the same table at once; the later result overwrites the earlier. An error returns before
// Decided, so it is not remembered and the next call tries again.
Result<bool> CallerReadAccess::MayRead(const Context& ctx, std::string_view table_id) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = decided_.find(table_id); it != decided_.end()) return it->second;
  }
  OX_ASSIGN_OR_RETURN(bool readable, Decide(ctx, table_id));
  Decided(table_id, readable);
  return readable;
}

Result<bool> CallerReadAccess::Decide(const Context& ctx, std::string_view table_id) const {
  if (!user_) {
    // For an anonymous caller a missing table is simply unreadable, not an error.
    OX_ASSIGN_OR_RETURN(std::optional<metastore::MetaTable> table, meta_.GetTable(ctx, table_id));
    return table.has_value() && table->public_read;
  }
  if (metastore::IsAdmin(*user_)) return true;
  OX_ASSIGN_OR_RETURN(
      metastore::PermissionLevel level,
      metastore::EffectivePermission(ctx, user_perms_, group_perms_, *user_, table_id));
  return metastore::PermissionAtLeast(level, metastore::PermissionLevel::kRead);
}

void WithReadAccess(http::Request& req, std::shared_ptr<const CallerReadAccess> access) {
  req.SetValue(std::make_shared<ContextReadAccess>(ContextReadAccess{std::move(access)}));
}

const records::TableReadAccess& ReadAccessFromContext(const http::Request& req) {
  // Static, because the function returns a reference that must outlive the call.
  static const NoTable none;
  std::shared_ptr<ContextReadAccess> v = req.GetValue<ContextReadAccess>();
  if (v == nullptr || v->access == nullptr) return none;
  // The value lives while the request does, and no guard replaces it.
  return *v->access;
}

}  // namespace oxvane::auth
