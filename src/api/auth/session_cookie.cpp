/*
 * Holds the pieces of sign-in that do not depend on a route: the password policy, the creation of
 * a session row and the text of the Set-Cookie headers. Start makes the token and stores its hash,
 * and Set then sends the plain token to the browser with the same expiry. Clear sends an empty,
 * already expired cookie in its place. The settings are read anew on each call, so a change
 * applies from the next request.
 */
#include "api/auth/session_cookie.h"

#include <ctime>

#include "auth/password.h"
#include "auth/token.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "security/middleware.h"
#include "wire/errors.h"

namespace oxvane::handlers {
namespace {

// The cookie date form, "Thu, 01 Jan 1970 00:00:00 GMT".
std::string CookieDate(SystemTime t) {
  // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), so the order matters. Fixed tables
  // keep the names English whatever the process locale is.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The _r form fills the caller's own tm; gmtime's shared buffer could be overwritten by another
  // request thread.
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// Length is judged first, so a password that is both too short and holds a NUL is reported as too
// short.
Status CheckPassword(const security::Store* security, std::string_view password) {
  int64_t min = security::CurrentSettings(security)->password_min_length;
  // Code points, so a password's length does not depend on how many bytes its
  // characters take.
  if (static_cast<int64_t>(CodePointCount(password)) < min) {
    return wire::Fail(wire::kPasswordTooShort,
                      fmt::format("the password must be at least {} characters long", min));
  }
  // A password bcrypt cannot take whole is the chooser's to fix, not a server
  // failure: refused here, before anything is stored.
  if (std::string reason = auth::UnhashablePasswordReason(password); !reason.empty()) {
    return wire::Fail(wire::kInvalidField, reason);
  }
  return Status();
}

Result<SessionCookies::Started> SessionCookies::Start(const Context& ctx,
                                                      metastore::SessionRepo& sessions,
                                                      std::string_view user_id,
                                                      SystemTime now) const {
  Result<std::string> token = auth::GenerateToken();
  if (!token.ok()) return wire::Fail(wire::kTokenGenerationFailed, token.status());
  SystemTime expires = now + security::CurrentSettings(security_)->SessionDuration();
  // The row gets the token's hash, while the plain token leaves only through the returned Started.
  // The expiry is fixed here, so a later change of the duration does not move it.
  metastore::Session session{NewUUID(), std::string(user_id), auth::HashToken(*token),
                             FormatTimeUTC(now), FormatTimeUTC(expires)};
  if (Status st = sessions.Create(ctx, session); !st.ok()) {
    return wire::Fail(wire::kSessionCreateFailed, st);
  }
  return Started{std::move(*token), expires};
}

bool SessionCookies::RequestIsSecure(const http::Request& req, bool trust_proxy_headers) {
  return security::IsSecureRequest(req, trust_proxy_headers);
}

bool SessionCookies::Secure(const http::Request& req) const {
  if (security::CurrentSettings(security_)->secure_cookies == "always") return true;
  return RequestIsSecure(req, trust_proxy_headers_);
}

void SessionCookies::Set(http::ResponseWriter& w, const http::Request& req, std::string_view token,
                         SystemTime expires) const {
  std::string cookie = fmt::format("{}={}; Path=/; Expires={}; HttpOnly", kSessionCookie, token,
                                   CookieDate(expires));
  if (Secure(req)) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  w.Header().Add("Set-Cookie", std::move(cookie));
}

void SessionCookies::Clear(http::ResponseWriter& w, const http::Request& req) const {
  // Name and Path match those in Set, because a browser replaces a cookie only when they agree.
  // SystemTime{} is the epoch, giving "Thu, 01 Jan 1970 00:00:00 GMT".
  std::string cookie = fmt::format("{}=; Path=/; Expires={}; Max-Age=0; HttpOnly", kSessionCookie,
                                   CookieDate(SystemTime{}));
  if (Secure(req)) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  w.Header().Add("Set-Cookie", std::move(cookie));
}

}  // namespace oxvane::handlers
