#pragma once

// What sign-in and first-run setup share: starting a session, the session
// cookie and its Secure rule, and the password policy.

#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/http/http.h"
#include "metastore/session_repo.h"
#include "security/settings.h"

namespace oxvane::handlers {

// The name of the session cookie set at sign-in and setup.
inline constexpr std::string_view kSessionCookie = "oxvane_session";

// The password policy: OK when `password` has at least password_min_length
// code points (an invalid byte counting as one), else 400
// `password_too_short` "the password must be at least <n> characters long";
// a password bcrypt cannot take whole (over 72 bytes, or holding a NUL) is
// 400 `invalid_field` with the reason. `security` may be null (the defaults
// apply).
Status CheckPassword(const security::Store* security, std::string_view password);

// The session cookie under the live settings. `security` may be null.
class SessionCookies {
 public:
  SessionCookies(const security::Store* security, bool trust_proxy_headers)
      : security_(security), trust_proxy_headers_(trust_proxy_headers) {}

  // A new session of `user_id` from `now` for session_duration_hours: the
  // plain token and the expiry. Errors: 500 `token_generation_failed`, 500
  // `session_create_failed` (catalogue errors with the cause's text).
  struct Started {
    std::string token;
    SystemTime expires;
  };
  Result<Started> Start(const Context& ctx, metastore::SessionRepo& sessions,
                        std::string_view user_id, SystemTime now) const;

  // Adds the session cookie carrying `token`, expiring at `expires`.
  void Set(http::ResponseWriter& w, const http::Request& req, std::string_view token,
           SystemTime expires) const;
  // Adds the cookie that makes the browser drop the session cookie.
  void Clear(http::ResponseWriter& w, const http::Request& req) const;
  // Whether the cookie carries the Secure attribute on this request:
  // secure_cookies "always", or a request that is secure by RequestIsSecure.
  bool Secure(const http::Request& req) const;
  static bool RequestIsSecure(const http::Request& req, bool trust_proxy_headers);

 private:
  const security::Store* security_;
  bool trust_proxy_headers_;
};

}  // namespace oxvane::handlers
