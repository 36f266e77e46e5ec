/*
 * Turns the credentials of a request into an acting user and a table permission, or into a JSON
 * refusal. Authenticate picks one source and returns an AuthOutcome; the guard around it decides
 * what a missing user means: RequireAuth sends the refusal, TryAuthenticate goes on without a
 * user, and the public-read guard looks at the table instead. CheckTablePermission reads the user
 * from the request, so WithUser has to run before it. The handlers built from a Middleware share
 * one Deps.
 */
#include "auth/middleware.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "auth/context.h"
#include "auth/read_access.h"
#include "auth/token.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "metastore/common.h"
#include "metastore/effective_permission.h"
#include "security/middleware.h"
#include "wire/write.h"

namespace oxvane::auth {

bool TokenExpired(const security::Store* security, const metastore::APIToken& token,
                  SystemTime now) {
  int64_t days = security::CurrentSettings(security)->api_token_max_age_days;
  // Zero or less switches the age limit off before the creation time is even parsed.
  if (days <= 0) return false;
  std::optional<SystemTime> created = ParseRFC3339(token.created_at);
  if (!created) return false;
  // Beyond this the age limit cannot be reached; it also keeps the product in range.
  constexpr int64_t kMaxDays = int64_t{1} << 32;
  if (days > kMaxDays) return false;
  // The comparison is strict: under a limit of 30 days a token aged exactly 30 days still passes,
  // and one aged 31 days is expired.
  return now - *created > std::chrono::hours(24) * days;
}

// NewMiddleware fills this struct by position, so adding or moving a field needs the same change
// there.
struct Middleware::Deps {
  metastore::SessionRepo sessions;
  metastore::ApiTokenRepo tokens;
  metastore::UserRepo users;
  metastore::TablePermissionRepo table_permissions;
  metastore::GroupTablePermissionRepo group_table_permissions;
  metastore::MetaRepo meta_repo;
  const headless::State* headless;
  const security::Store* security;
};

namespace {

using Deps = Middleware::Deps;

constexpr std::string_view kLoginRequired = "login required";

Status LoginRequired() { return wire::Fail(wire::kNotAuthenticated, std::string(kLoginRequired)); }

// Either user is set and refusal is an OK status, or user is null and refusal holds an error. The
// helpers below build just these two shapes, and the guards test user alone.
struct AuthOutcome {
  std::shared_ptr<const metastore::User> user;
  Status refusal;                  // the answer for a request that has no acting user
  std::string session_token_hash;  // set when the session cookie identified the user
};

AuthOutcome Refused(const wire::ApiError& e, std::string_view message) {
  return AuthOutcome{nullptr, wire::Fail(e, std::string(message)), {}};
}
// A store that cannot be read gets its own error code, so an outage is not reported as a bad
// credential.
AuthOutcome LookupFailed(const Status& s) {
  return AuthOutcome{nullptr, wire::Fail(wire::kAuthLookupFailed, s), {}};
}
AuthOutcome Admitted(std::shared_ptr<const metastore::User> u) {
  return AuthOutcome{std::move(u), Status(), {}};
}
AuthOutcome Admitted(metastore::User u) {
  return Admitted(std::make_shared<const metastore::User>(std::move(u)));
}

// "Authorization: Bearer <token>" (that spelling only), else the query
// parameter `token`; empty when neither gives a token.
std::string BearerToken(const http::Request& req) {
  std::string token = security::AuthorizationBearer(req);
  // A header with another scheme or a blank bearer value counts as no token here, so the query is
  // still read.
  return token.empty() ? req.Query("token") : token;
}

bool SessionsDisabled(const Deps& d) { return headless::Active(d.headless); }

AuthOutcome AuthenticateMaster(Deps& d, const http::Request& req) {
  Result<std::optional<metastore::User>> admin = d.users.FirstAdmin(req.ctx);
  if (!admin.ok()) return LookupFailed(admin.status());
  // A stored administrator is preferred, so handlers see the ID of a real user; the synthetic one
  // is used only while the store has no administrator.
  if (*admin) return Admitted(std::move(**admin));
  return Admitted(MasterTokenUser());
}

AuthOutcome AuthenticateApiToken(Deps& d, const http::Request& req, std::string_view token,
                                 SystemTime now) {
  Result<std::shared_ptr<const metastore::TokenWithOwner>> found =
      d.tokens.GetWithOwnerByTokenHash(req.ctx, HashToken(token));
  if (!found.ok()) return LookupFailed(found.status());
  if (const std::shared_ptr<const metastore::TokenWithOwner>& kept = *found) {
    const metastore::APIToken& t = kept->token;
    // Checked before the last-use time is written, so an expired token leaves its row unchanged.
    if (TokenExpired(d.security, t, now)) {
      return Refused(wire::kTokenExpired, "API token has expired -- create a new one");
    }
    // A token whose owner is gone falls through to the same answer as an unknown token. For a
    // present owner, the returned pointer aims at the owner but shares ownership of the whole
    // record, which keeps that record alive as long as the user is held.
    if (kept->owner) {
      // Only bookkeeping: a failed write must not refuse a valid caller. The
      // stored time has whole seconds, so a second use within the same second
      // would store what is already there; skipping it keeps token requests
      // off the metadata write lock.
      std::string at = FormatTimeUTC(now);
      if (t.last_used_at != at) (void)d.tokens.TouchLastUsed(req.ctx, t.id, at);
      // The owner as kept with the token, shared with the record rather than
      // copied for each request.
      return Admitted(std::shared_ptr<const metastore::User>(kept, &*kept->owner));
    }
  }
  return Refused(wire::kInvalidToken, "API token is invalid or has been revoked");
}

// The user of a live session cookie; without a usable cookie the refusal is
// "login required".
AuthOutcome AuthenticateSession(Deps& d, const http::Request& req, SystemTime now) {
  std::optional<std::string> cookie = req.Cookie(security::kSessionCookieName);
  if (!cookie || cookie->empty()) return Refused(wire::kNotAuthenticated, kLoginRequired);
  std::string token_hash = HashToken(*cookie);
  // The current time goes along with the digest, so an expired session comes back as no session
  // and ends in the same refusal as an unknown one.
  Result<std::optional<metastore::Session>> session =
      d.sessions.GetByTokenHash(req.ctx, token_hash, FormatTimeUTC(now));
  if (!session.ok()) return LookupFailed(session.status());
  if (*session) {
    Result<std::optional<metastore::User>> user = d.users.GetByID(req.ctx, (*session)->user_id);
    if (!user.ok()) return LookupFailed(user.status());
    if (*user) {
      AuthOutcome out = Admitted(std::move(**user));
      // Set on this path alone; after a token sign-in the digest stays empty.
      out.session_token_hash = std::move(token_hash);
      return out;
    }
  }
  return Refused(wire::kNotAuthenticated, "session is invalid or has expired");
}

// Every way of identifying the caller, in order of precedence.
AuthOutcome Authenticate(Deps& d, const http::Request& req) {
  // Read once, so the expiry check and the recorded last-use time of one request agree.
  SystemTime now = std::chrono::system_clock::now();
  std::string token = BearerToken(req);
  if (!token.empty()) {
    // The master token is compared before the store is asked, so it needs no row there. Any other
    // token is settled as an API token: its refusal is returned, and the cookie is not tried.
    if (headless::IsMasterToken(d.headless, token)) return AuthenticateMaster(d, req);
    return AuthenticateApiToken(d, req, token, now);
  }
  if (SessionsDisabled(d)) {
    return Refused(wire::kNotAuthenticated, "this instance is headless -- use an API token");
  }
  return AuthenticateSession(d, req, now);
}

void Refuse(http::ResponseWriter& w, const Status& refusal) { wire::WriteFailure(w, refusal); }

// Attaches the read access of `user` (empty: an anonymous caller) for the
// computed columns of the route's table that show other tables; the route's
// own table, `table_id`, is decided already.
void AttachReadAccess(Deps& d, http::Request& req, std::shared_ptr<const metastore::User> user,
                      std::string_view table_id) {
  auto access = std::make_shared<CallerReadAccess>(d.table_permissions, d.group_table_permissions,
                                                   d.meta_repo, std::move(user));
  // Entered up front, so a computed column that leads back to the route's own table finds the
  // answer already there.
  access->Decided(table_id, true);
  WithReadAccess(req, std::move(access));
}

// The table check of both table guards, for a request whose caller is attached.
void CheckTablePermission(Deps& d, metastore::PermissionLevel level, const http::Handler& next,
                          http::Request& req, http::ResponseWriter& w) {
  // A share rather than the plain pointer, because the read access attached below keeps the user.
  std::shared_ptr<const metastore::User> user = SharedUserFromContext(req);
  if (user == nullptr) {
    wire::WriteFailure(w, LoginRequired());
    return;
  }
  Result<metastore::PermissionLevel> perm = metastore::EffectivePermission(
      req.ctx, d.table_permissions, d.group_table_permissions, *user, req.Param("tableId"));
  if (!perm.ok()) {
    wire::WriteFailure(w, wire::Fail(wire::kPermissionLookupFailed, perm.status()));
    return;
  }
  // A table hidden from the caller answers like one that does not exist, so the reply does not
  // reveal it. This has to come before the level check, which would answer 403 instead.
  if (*perm == metastore::PermissionLevel::kNone) {
    wire::WriteError(w, wire::kNotFound, "table not found");
    return;
  }
  // With level kWrite, an effective kRead is refused here; with level kRead, an effective kWrite
  // passes.
  if (!metastore::PermissionAtLeast(*perm, level)) {
    wire::WriteError(w, wire::kForbidden, "this action requires write permission on this table");
    return;
  }
  // This moves user away, so it follows the last use of *user. Both attachments precede next,
  // because the handler reads them.
  AttachReadAccess(d, req, std::move(user), req.Param("tableId"));
  WithTablePermission(req, *perm);
  next(req, w);
}

// Whether the path's table exists and is public-read; such a table is handed
// on to the handler.
bool AdmitPublicRead(Deps& d, http::Request& req) {
  Result<std::optional<metastore::MetaTable>> table =
      d.meta_repo.GetTable(req.ctx, req.Param("tableId"));
  // A failed lookup counts as not public, so the request is refused rather than let through.
  if (!table.ok() || !*table || !(*table)->public_read) return false;
  // The ID is read here, before the next line moves the table into the request. A null user stands
  // for the anonymous caller.
  AttachReadAccess(d, req, nullptr, (*table)->id);
  WithGuardTable(req, std::move(**table));
  return true;
}

}  // namespace

http::Handler Middleware::RequireAuth(http::Handler next) const {
  return [d = deps_, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    AuthOutcome out = Authenticate(*d, req);
    if (!out.user) {
      Refuse(w, out.refusal);
      return;
    }
    WithUser(req, std::move(out.user), std::move(out.session_token_hash));
    next(req, w);
  };
}

http::Handler Middleware::TryAuthenticate(http::Handler next) const {
  return [d = deps_, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    AuthOutcome out = Authenticate(*d, req);
    // The refusal is dropped, even when it came from a failing store: such a request goes on as
    // anonymous instead of answering 500.
    if (out.user) WithUser(req, std::move(out.user), std::move(out.session_token_hash));
    next(req, w);
  };
}

http::Middleware Middleware::RequireAuth() const {
  // The returned function holds a copy of this object, and with it a share of Deps, so it may
  // outlive the Middleware it came from.
  return [self = *this](http::Handler next) { return self.RequireAuth(std::move(next)); };
}

http::Middleware Middleware::TryAuthenticate() const {
  return [self = *this](http::Handler next) { return self.TryAuthenticate(std::move(next)); };
}

http::Middleware Middleware::RequireTablePermission(metastore::PermissionLevel level) const {
  return [d = deps_, level](http::Handler next) -> http::Handler {
    return [d, level, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
      CheckTablePermission(*d, level, next, req, w);
    };
  };
}

http::Middleware Middleware::RequireTablePermissionOrPublicRead(
    metastore::PermissionLevel level) const {
  return [d = deps_, level](http::Handler next) -> http::Handler {
    return [d, level, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
      AuthOutcome out = Authenticate(*d, req);
      if (out.user) {
        WithUser(req, std::move(out.user), std::move(out.session_token_hash));
        // An identified caller is judged by their own permission alone: a viewer with the override
        // "none" gets 404 and does not reach the public-read branch.
        CheckTablePermission(*d, level, next, req, w);
        return;
      }
      // The method is tested first, so an anonymous POST is refused without reading the table.
      if (req.method == "GET" && AdmitPublicRead(*d, req)) {
        WithTablePermission(req, metastore::PermissionLevel::kRead);
        next(req, w);
        return;
      }
      // The refusal from Authenticate is not passed on: an expired token on a private table gets
      // "login required" here, where RequireAuth would answer token_expired.
      wire::WriteFailure(w, LoginRequired());
    };
  };
}

std::optional<metastore::User> Middleware::SessionUser(const http::Request& req) const {
  // Checked here as well, because this method goes straight to AuthenticateSession and skips the
  // headless check in Authenticate.
  if (SessionsDisabled(*deps_)) return std::nullopt;
  std::shared_ptr<const metastore::User> user =
      AuthenticateSession(*deps_, req, std::chrono::system_clock::now()).user;
  if (!user) return std::nullopt;
  return *user;
}

Middleware NewMiddleware(metastore::SessionRepo sessions, metastore::ApiTokenRepo tokens,
                         metastore::UserRepo users,
                         metastore::TablePermissionRepo table_permissions,
                         metastore::GroupTablePermissionRepo group_table_permissions,
                         metastore::MetaRepo meta_repo, const headless::State* headless,
                         const security::Store* security) {
  return Middleware(std::make_shared<Deps>(
      Deps{std::move(sessions), std::move(tokens), std::move(users), std::move(table_permissions),
           std::move(group_table_permissions), std::move(meta_repo), headless, security}));
}

http::Handler RequireAdmin(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    const metastore::User* user = UserFromContext(req);
    // A request without a user gets the same 403 as a user with another role, not a 401.
    if (user == nullptr || !metastore::IsAdmin(*user)) {
      wire::WriteError(w, wire::kForbidden, "this action requires the admin role");
      return;
    }
    next(req, w);
  };
}

http::Middleware RequireAdmin() {
  return [](http::Handler next) { return RequireAdmin(std::move(next)); };
}

}  // namespace oxvane::auth
