#pragma once

// The access guards in front of the API routes: who the caller is (bearer token
// as master token or API token, else the session cookie) and whether the caller
// may use the route's table.
//
// Guards are http::Middleware values for the router; each also has a form that
// wraps a handler directly. A guard that admits a caller attaches it to the
// request (see auth/context.h). Answers are JSON error bodies:
//
//   RequireAuth
//     500 auth_lookup_failed   the failing store's error text
//     401 token_expired        "API token has expired -- create a new one"
//     401 invalid_token        "API token is invalid or has been revoked"
//     401 not_authenticated    "this instance is headless -- use an API token"
//     401 not_authenticated    "session is invalid or has expired"
//     401 not_authenticated    "login required"
//   RequireAdmin               403 forbidden "this action requires the admin role"
//   RequireTablePermission
//     500 permission_lookup_failed   the error's text
//     404 not_found            "table not found"
//     403 forbidden            "this action requires write permission on this table"
//     401 not_authenticated    "login required" (no caller attached: a routing mistake)
//   RequireTablePermissionOrPublicRead
//     401 not_authenticated    "login required", else as RequireTablePermission
//
// A presented bearer token ("Authorization: Bearer ..." first, else the query
// parameter `token`) decides alone; the session cookie counts only without a
// token, and never while the instance is headless.
//
// Thread-safety: a Middleware is immutable after NewMiddleware and may be used
// from any number of threads; copies share their state. The guards keep it
// alive, but the headless state and the settings store are not owned and must
// outlive every guard.

#include <optional>
#include <string>

#include "headless/state.h"
#include "lib/base/time.h"
#include "lib/http/http.h"
#include "metastore/api_token_repo.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/permission_level.h"
#include "metastore/session_repo.h"
#include "metastore/table_permission_repo.h"
#include "metastore/user_repo.h"
#include "security/settings.h"

namespace oxvane::auth {

class Middleware {
 public:
  // Admits only an identified caller.
  http::Middleware RequireAuth() const;
  http::Handler RequireAuth(http::Handler next) const;

  // Attaches the caller when one is identified, and always calls `next`.
  http::Middleware TryAuthenticate() const;
  http::Handler TryAuthenticate(http::Handler next) const;

  // Checks the attached caller's effective permission on the table named by the
  // path parameter `tableId` against `level` (kRead or kWrite). Place after
  // RequireAuth.
  http::Middleware RequireTablePermission(metastore::PermissionLevel level) const;

  // Identifies the caller itself (an invalid or expired token counts as none);
  // an identified caller is checked as by RequireTablePermission, an anonymous
  // GET of a public-read table passes with permission "read" and no user.
  http::Middleware RequireTablePermissionOrPublicRead(metastore::PermissionLevel level) const;

  // The user of a live session cookie, or none (also while headless). Never
  // answers; bearer tokens are not looked at.
  std::optional<metastore::User> SessionUser(const http::Request& req) const;

  struct Deps;

 private:
  friend Middleware NewMiddleware(metastore::SessionRepo, metastore::ApiTokenRepo,
                                  metastore::UserRepo, metastore::TablePermissionRepo,
                                  metastore::GroupTablePermissionRepo, metastore::MetaRepo,
                                  const headless::State*, const security::Store*);
  explicit Middleware(std::shared_ptr<Deps> deps) : deps_(std::move(deps)) {}

  std::shared_ptr<Deps> deps_;
};

// `headless` may be null (never headless, no master token); `security` may be
// null (built-in defaults, so API tokens never expire).
Middleware NewMiddleware(metastore::SessionRepo sessions, metastore::ApiTokenRepo tokens,
                         metastore::UserRepo users,
                         metastore::TablePermissionRepo table_permissions,
                         metastore::GroupTablePermissionRepo group_table_permissions,
                         metastore::MetaRepo meta_repo, const headless::State* headless,
                         const security::Store* security);

// Whether the sign-in check refuses `token` as expired: the live setting
// api_token_max_age_days is above 0 and the token was created more than that
// many days of 24 hours before `now` (a creation time that does not parse
// never expires). `security` null: the defaults.
bool TokenExpired(const security::Store* security, const metastore::APIToken& token,
                  SystemTime now);

// Admits only a caller whose role is exactly "admin"; place after RequireAuth.
http::Middleware RequireAdmin();
http::Handler RequireAdmin(http::Handler next);

}  // namespace oxvane::auth
