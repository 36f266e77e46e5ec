/*
 * Keeps what the guards learned about a request on the request itself, with one value type per
 * fact: a With function stores a shared struct and the matching reader asks for that same type. A
 * missing value reads as null, nullopt or an empty string. The user and the session digest share
 * one struct, so replacing the user also replaces the digest.
 */
#include "auth/context.h"

#include <memory>
#include <utility>

#include "metastore/meta_repo.h"
#include "security/middleware.h"
#include "wire/errors.h"

namespace oxvane::auth {
namespace {

// Private value types, so that no other module can put a caller on a request
// except through the functions below.
struct ContextUser {
  std::shared_ptr<const metastore::User> user;  // never null
  std::string session_token_hash;
};
struct ContextTablePermission {
  metastore::PermissionLevel permission;
};
struct ContextGuardTable {
  metastore::MetaTable table;
};

}  // namespace

metastore::User MasterTokenUser() {
  metastore::User u;
  u.id = kMasterTokenUserID;
  u.email = kMasterTokenUserID;
  u.role = metastore::Role::kAdmin;
  // Never stored, so at no stored version: like every other field, empty.
  u.version = 0;
  return u;
}

const metastore::User* UserFromContext(const http::Request& req) {
  std::shared_ptr<ContextUser> v = req.GetValue<ContextUser>();
  // The local share ends with this call; the pointer stays valid through the share that the
  // request still holds.
  return v ? v->user.get() : nullptr;
}

std::shared_ptr<const metastore::User> SharedUserFromContext(const http::Request& req) {
  std::shared_ptr<ContextUser> v = req.GetValue<ContextUser>();
  return v ? v->user : nullptr;
}

std::string ActorUserID(const http::Request& req) {
  const metastore::User* u = UserFromContext(req);
  return u == nullptr ? std::string() : u->id;
}

Result<const metastore::User*> Caller(const http::Request& req) {
  const metastore::User* user = UserFromContext(req);
  if (user == nullptr) return wire::Fail(wire::kNotAuthenticated, "login required");
  return user;
}

std::optional<metastore::PermissionLevel> TablePermissionFromContext(const http::Request& req) {
  std::shared_ptr<ContextTablePermission> v = req.GetValue<ContextTablePermission>();
  if (!v) return std::nullopt;
  return v->permission;
}

std::string SessionTokenHashFromContext(const http::Request& req) {
  std::shared_ptr<ContextUser> v = req.GetValue<ContextUser>();
  return v ? v->session_token_hash : std::string();
}

// Wraps the value and passes it on, so that both forms go through the same marking of
// administrators.
void WithUser(http::Request& req, metastore::User user, std::string session_token_hash) {
  WithUser(req, std::make_shared<const metastore::User>(std::move(user)),
           std::move(session_token_hash));
}

void WithUser(http::Request& req, std::shared_ptr<const metastore::User> user,
              std::string session_token_hash) {
  // The role is read here because the next statement moves user away. The pointer is dereferenced
  // unchecked, so callers must not pass null; that also keeps ContextUser::user non-null.
  if (metastore::IsAdmin(*user)) security::MarkAdmin(req);
  req.SetValue(
      std::make_shared<ContextUser>(ContextUser{std::move(user), std::move(session_token_hash)}));
}

void WithTablePermission(http::Request& req, metastore::PermissionLevel permission) {
  req.SetValue(std::make_shared<ContextTablePermission>(ContextTablePermission{permission}));
}

const metastore::MetaTable* GuardTableFromContext(const http::Request& req,
                                                  std::string_view table_id) {
  std::shared_ptr<ContextGuardTable> v = req.GetValue<ContextGuardTable>();
  // A record of another table counts as absent: with "t-public" held, asking for "t-read" gives
  // nullptr.
  return v && v->table.id == table_id ? &v->table : nullptr;
}

void WithGuardTable(http::Request& req, metastore::MetaTable table) {
  req.SetValue(std::make_shared<ContextGuardTable>(ContextGuardTable{std::move(table)}));
}

}  // namespace oxvane::auth
