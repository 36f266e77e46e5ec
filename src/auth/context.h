#pragma once

// The request-scoped caller: the acting user and the caller's effective
// permission on the route's table. Only the guards of this module put them on a
// request; handlers of every module read them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/http/http.h"
#include "metastore/permission_level.h"
#include "metastore/user_repo.h"

namespace oxvane::metastore {
struct MetaTable;
}  // namespace oxvane::metastore

namespace oxvane::auth {

// The identity of a caller who presented the master token while the store held
// no administrator. It is never stored.
inline constexpr std::string_view kMasterTokenUserID = "master-token";
metastore::User MasterTokenUser();

// The acting user, or nullptr for an anonymous request. The pointer stays valid
// while the request lives and no guard replaces the user.
const metastore::User* UserFromContext(const http::Request& req);

// The same, shared: it lives as long as the caller holds it.
std::shared_ptr<const metastore::User> SharedUserFromContext(const http::Request& req);

// The ID of the acting user, or "" without one.
std::string ActorUserID(const http::Request& req);

// The acting user as a checked accessor, for code behind RequireAuth: the
// user, or 401 `not_authenticated` "login required" (a catalogue error) when
// none is attached.
Result<const metastore::User*> Caller(const http::Request& req);

// The level a table guard resolved; nullopt when none ran.
std::optional<metastore::PermissionLevel> TablePermissionFromContext(const http::Request& req);

// The digest of the session that identified the caller, or "" when a token
// did (or nobody). A password change keeps this one session of the caller.
std::string SessionTokenHashFromContext(const http::Request& req);

// Attaches `user` as the acting user; for an administrator, first marks the
// request's error scope so that its 5xx answers reach the caller unscrubbed.
// `session_token_hash` is the digest of the session cookie that identified
// them, "" for a token.
void WithUser(http::Request& req, metastore::User user, std::string session_token_hash = {});
// The same for a user held elsewhere too (a kept token's owner), not copied.
void WithUser(http::Request& req, std::shared_ptr<const metastore::User> user,
              std::string session_token_hash = {});

// Records the caller's effective permission (not the level the route asked for).
void WithTablePermission(http::Request& req, metastore::PermissionLevel permission);

// The catalogue record of table `table_id` as a table guard read it while
// admitting this request, so that the handler works on the table the guard
// judged instead of reading it a second time; nullptr when no guard read it
// (only an anonymous public read does) or when it read another table. Valid
// while the request lives.
const metastore::MetaTable* GuardTableFromContext(const http::Request& req,
                                                  std::string_view table_id);

// Hands `table`, as read by a guard, to the handler (see GuardTableFromContext).
void WithGuardTable(http::Request& req, metastore::MetaTable table);

}  // namespace oxvane::auth
