/*
 * Seeds an empty user store with one administrator at start. The user count comes first and
 * decides whether the rest runs, so hashing and writing happen only when no user exists, and a
 * failing step returns its error under its own prefix.
 */
#include "auth/bootstrap.h"

#include <string>

#include "auth/password.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/time.h"

namespace oxvane::auth {

Status BootstrapAdmin(const Context& ctx, metastore::UserRepo& users, std::string_view email,
                      std::string_view password) {
  OX_ASSIGN_OR_RETURN_WRAP(int64_t count, users.Count(ctx), "count users");
  if (count > 0) return Status();
  if (email.empty() || password.empty()) {
    log::Line(
        "WARNING: no users exist yet and ADMIN_EMAIL/ADMIN_PASSWORD are not set -- set both and "
        "restart to create the bootstrap admin");
    return Status();
  }
  OX_ASSIGN_OR_RETURN_WRAP(std::string hash, HashPassword(password), "hash admin password");
  // One reading of the clock serves both timestamps, so a fresh row has created_at equal to
  // updated_at.
  std::string now = NowText();
  metastore::User admin;
  admin.id = NewUUID();
  admin.email = email;
  admin.password_hash = std::move(hash);
  admin.role = metastore::Role::kAdmin;
  admin.created_at = now;
  admin.updated_at = now;
  OX_RETURN_IF_ERROR_WRAP(users.Create(ctx, admin), "create bootstrap admin");
  log::Printf("bootstrap admin created: {}", admin.email);
  return Status();
}

}  // namespace oxvane::auth
