#pragma once

// Sign-in, sign-out, who-am-I and API-token endpoints, the user administration
// endpoints and the first-run setup endpoints, all under /api/v1/auth.
//
// The handler holds references to the repositories and services it uses; they
// must outlive it. It is built once at start and shared by every request
// thread: the only state of its own is the mutex that serialises first-run
// setups. The router puts the guards in front (RequireAuth, RequireAdmin, the
// headless guard and the login limiter); the handlers read the caller with
// auth::UserFromContext and answer every request through httpx::WriteJSON /
// httpx::WriteError.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/handlers/setup_installer.h"
#include "lib/base/time.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "metastore/audit_log_repo.h"
#include "metastore/group_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/user_repo.h"
#include "security/settings.h"

namespace oxvane::handlers {

// The name of the session cookie set at sign-in and setup.
inline constexpr std::string_view kSessionCookie = "oxvane_session";

// A user as every answer shows one: id, email, role and created_at (never the
// password hash).
json::Object ToUserResponse(const metastore::User& user);
// {"status":"ok"}, the answer of sign-out and of the deletions of this family.
json::Object OKStatusBody();

class AuthHandler {
 public:
  // `security` may be null (the built-in default settings apply); `installer`
  // may be null (nothing can be installed at first-run setup).
  AuthHandler(const security::Store* security, metastore::UserRepo& users,
              metastore::SessionRepo& sessions, metastore::ApiTokenRepo& tokens,
              metastore::TablePermissionRepo& table_permissions, metastore::GroupRepo& groups,
              metastore::MetaRepo& meta_repo, metastore::AuditLogRepo& audit_repo,
              bool trust_proxy_headers, SetupInstaller* installer);
  AuthHandler(const AuthHandler&) = delete;
  AuthHandler& operator=(const AuthHandler&) = delete;

  // POST /auth/login, GET /auth/me, POST /auth/logout and the caller's own
  // API tokens (GET, POST /auth/tokens, DELETE /auth/tokens/{id}).
  void Login(http::Request& req, http::ResponseWriter& w);
  void Logout(http::Request& req, http::ResponseWriter& w);
  void Me(http::Request& req, http::ResponseWriter& w);
  void ListTokens(http::Request& req, http::ResponseWriter& w);
  void CreateToken(http::Request& req, http::ResponseWriter& w);
  void DeleteToken(http::Request& req, http::ResponseWriter& w);

  // User administration under /auth/users. UpdateUser and ChangePassword admit
  // the user themselves or an administrator; the rest expect RequireAdmin in
  // front. At least one administrator always remains.
  void ListUsers(http::Request& req, http::ResponseWriter& w);
  void CreateUser(http::Request& req, http::ResponseWriter& w);
  void UpdateUser(http::Request& req, http::ResponseWriter& w);
  void DeleteUser(http::Request& req, http::ResponseWriter& w);
  void ChangePassword(http::Request& req, http::ResponseWriter& w);
  void ListUserGroups(http::Request& req, http::ResponseWriter& w);
  void ListTablePermissions(http::Request& req, http::ResponseWriter& w);
  void SetTablePermissions(http::Request& req, http::ResponseWriter& w);

  // GET /auth/setup-status and POST /auth/setup (creates the first
  // administrator exactly once, however many setups arrive at the same time).
  void SetupStatus(http::Request& req, http::ResponseWriter& w);
  void Setup(http::Request& req, http::ResponseWriter& w);

  // The password policy: true when `password` has at least password_min_length
  // code points; otherwise answers 400 `password_too_short` and returns false.
  bool CheckPassword(http::ResponseWriter& w, std::string_view password) const;
  // Adds the session cookie carrying `token`, expiring at `expires`.
  void SetSessionCookie(http::ResponseWriter& w, const http::Request& req, std::string_view token,
                        SystemTime expires) const;
  // Adds the cookie that makes the browser drop the session cookie.
  void ClearSessionCookie(http::ResponseWriter& w, const http::Request& req) const;
  // Whether the session cookie carries the Secure attribute on this request.
  bool CookieSecure(const http::Request& req) const;
  static bool RequestIsSecure(const http::Request& req, bool trust_proxy_headers);

 private:
  // Writes a session for `user_id` starting at `now`, answering the failure
  // itself; on success returns the plain token and sets `*expires`.
  std::optional<std::string> StartSession(http::ResponseWriter& w, const Context& ctx,
                                          std::string_view user_id, SystemTime now,
                                          SystemTime* expires);
  // The user named by the path's `id`, or the 500/404 answer and nullopt.
  std::optional<metastore::User> LoadPathUser(http::Request& req, http::ResponseWriter& w);
  // The target of a table-permission route: a user who is not an administrator.
  std::optional<metastore::User> CheckTablePermissionTarget(http::ResponseWriter& w,
                                                            const Context& ctx,
                                                            std::string_view user_id);
  // Answers the user's overrides on tables that still exist.
  void WriteTablePermissions(http::ResponseWriter& w, const Context& ctx,
                             const metastore::User& user);
  size_t MaxBodyBytes() const;

  const security::Store* security_;
  metastore::UserRepo& users_;
  metastore::SessionRepo& sessions_;
  metastore::ApiTokenRepo& tokens_;
  metastore::TablePermissionRepo& table_permissions_;
  metastore::GroupRepo& groups_;
  metastore::MetaRepo& meta_repo_;
  metastore::AuditLogRepo& audit_repo_;
  const bool trust_proxy_headers_;
  SetupInstaller* installer_;
  // Serialises the count-create-install sequence of first-run setups.
  std::mutex setup_mu_;
};

}  // namespace oxvane::handlers
