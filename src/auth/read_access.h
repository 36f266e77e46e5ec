#pragma once

// The caller's read access to the tables whose values computed columns show
// beside a record (records::TableReadAccess), as the table guards attach it
// to a request: an administrator reads every table, a signed-in user the
// tables on which their effective permission is at least "read", an anonymous
// reader only public-read tables. Each table is decided once per request.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/http.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/table_permission_repo.h"
#include "metastore/user_repo.h"
#include "records/seams.h"

namespace oxvane::auth {

class CallerReadAccess final : public records::TableReadAccess {
 public:
  // `user` null: an anonymous caller.
  CallerReadAccess(metastore::TablePermissionRepo user_perms,
                   metastore::GroupTablePermissionRepo group_perms, metastore::MetaRepo meta,
                   std::shared_ptr<const metastore::User> user);

  // Records a decision already taken (the guard's own on the route's table).
  void Decided(std::string_view table_id, bool readable) const;

  Result<bool> MayRead(const Context& ctx, std::string_view table_id) const override;

 private:
  Result<bool> Decide(const Context& ctx, std::string_view table_id) const;

  mutable metastore::TablePermissionRepo user_perms_;
  mutable metastore::GroupTablePermissionRepo group_perms_;
  metastore::MetaRepo meta_;
  std::shared_ptr<const metastore::User> user_;
  mutable std::mutex mu_;
  mutable std::map<std::string, bool, std::less<>> decided_;
};

// Attaches `access` as the request's read access (a table guard does).
void WithReadAccess(http::Request& req, std::shared_ptr<const CallerReadAccess> access);

// The read access a table guard attached; without one (no guard judged the
// caller) no table is readable through computed columns.
const records::TableReadAccess& ReadAccessFromContext(const http::Request& req);

}  // namespace oxvane::auth
