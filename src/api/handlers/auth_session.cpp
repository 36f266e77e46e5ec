// Sign-in, sign-out, who-am-I and the caller's API tokens, with the pieces the
// user and setup endpoints share: the password policy and the session cookie.

#include <ctime>

#include "api/handlers/auth_handler.h"
#include "auth/context.h"
#include "auth/password.h"
#include "auth/token.h"
#include "httpx/json_body.h"
#include "httpx/write.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "security/middleware.h"

namespace oxvane::handlers {
namespace {

// Unicode code points, an invalid byte counting as one, so a password's length
// does not depend on how many bytes its characters take.
size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  // Each round counts one decoded sequence and moves i past all its bytes: "né" is three bytes,
  // one for n and two for é, so the loop runs twice and gives 2.
  for (size_t i = 0; i < s.size(); ++count) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    i += len;
  }
  return count;
}

// The cookie date form, "Thu, 01 Jan 1970 00:00:00 GMT".
std::string CookieDate(SystemTime t) {
  // Fixed English names, since the cookie date must not follow the process locale as strftime
  // would. Both tables are indexed straight from std::tm, where 0 stands for Sunday and for
  // January.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's tm, so concurrent requests share no static buffer, and it yields
  // UTC, which the literal GMT in the format relies on.
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and needs the offset. For the epoch tm_wday is 4, tm_mon 0 and
  // tm_year 70, giving "Thu", "Jan" and 1970.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The row holds just a hash, so the plain token has to be passed in separately. ListTokens leaves
// it out and the key "token" is then absent.
json::Object ToTokenResponse(const metastore::APIToken& t, std::string_view plain_token = {}) {
  json::Object o;
  o["id"] = t.id;
  o["name"] = t.name;
  o["created_at"] = t.created_at;
  if (t.last_used_at) {
    o["last_used_at"] = *t.last_used_at;
  } else {
    // A token not used yet keeps the key with null, so clients find the same keys in each entry.
    o["last_used_at"] = nullptr;
  }
  if (!plain_token.empty()) o["token"] = plain_token;
  return o;
}

}  // namespace

json::Object OKStatusBody() {
  json::Object o;
  o["status"] = "ok";
  return o;
}

// Fields are picked one by one, which keeps password_hash out of the answer. A field added to the
// row stays hidden until it is named here.
json::Object ToUserResponse(const metastore::User& user) {
  json::Object o;
  o["id"] = user.id;
  o["email"] = user.email;
  o["role"] = user.role;
  o["created_at"] = user.created_at;
  return o;
}

// installer may be null: SetupStatus and Setup test for it and then treat the handbook and the
// demo as unavailable.
AuthHandler::AuthHandler(const security::Store* security, metastore::UserRepo& users,
                         metastore::SessionRepo& sessions, metastore::ApiTokenRepo& tokens,
                         metastore::TablePermissionRepo& table_permissions,
                         metastore::GroupRepo& groups, metastore::MetaRepo& meta_repo,
                         metastore::AuditLogRepo& audit_repo, bool trust_proxy_headers,
                         SetupInstaller* installer)
    : security_(security),
      users_(users),
      sessions_(sessions),
      tokens_(tokens),
      table_permissions_(table_permissions),
      groups_(groups),
      meta_repo_(meta_repo),
      audit_repo_(audit_repo),
      trust_proxy_headers_(trust_proxy_headers),
      installer_(installer) {}

// Read from the current settings at each call, not kept in the handler, so a changed limit applies
// to later requests.
size_t AuthHandler::MaxBodyBytes() const {
  return security::CurrentSettings(security_)->MaxBodyBytes();
}

// On false the 400 answer is already written and the caller must just return, as Setup does. With
// a minimum of 10, ten é pass and nine fail, although nine take 18 bytes.
bool AuthHandler::CheckPassword(http::ResponseWriter& w, std::string_view password) const {
  int64_t min = security::CurrentSettings(security_)->password_min_length;
  // The cast keeps the comparison signed. Unsigned, a negative minimum would turn into a huge one
  // and refuse each password.
  if (static_cast<int64_t>(CodePointCount(password)) >= min) return true;
  httpx::WriteError(w, 400, "password_too_short",
                    fmt::format("the password must be at least {} characters long", min));
  return false;
}

bool AuthHandler::RequestIsSecure(const http::Request& req, bool trust_proxy_headers) {
  return security::IsSecureRequest(req, trust_proxy_headers);
}

// The setting "always" wins without a look at the request. With any other value the request
// decides, because browsers generally do not return a Secure cookie over plain http and the
// sign-in would be lost.
bool AuthHandler::CookieSecure(const http::Request& req) const {
  if (security::CurrentSettings(security_)->secure_cookies == "always") return true;
  return RequestIsSecure(req, trust_proxy_headers_);
}

// expires should be the value StartSession put in the session row, so cookie and row end together.
// Login calls this before WriteJSON, since headers go ahead of the body.
void AuthHandler::SetSessionCookie(http::ResponseWriter& w, const http::Request& req,
                                   std::string_view token, SystemTime expires) const {
  std::string cookie = fmt::format("{}={}; Path=/; Expires={}; HttpOnly", kSessionCookie, token,
                                   CookieDate(expires));
  if (CookieSecure(req)) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  // Add, not a replacing set, because an answer may carry several Set-Cookie headers.
  w.Header().Add("Set-Cookie", std::move(cookie));
}

// A browser drops a cookie only when name and path match the stored one, so both must stay the
// same as in SetSessionCookie. The epoch date serves clients that do not know Max-Age.
void AuthHandler::ClearSessionCookie(http::ResponseWriter& w, const http::Request& req) const {
  std::string cookie = fmt::format("{}=; Path=/; Expires={}; Max-Age=0; HttpOnly", kSessionCookie,
                                   CookieDate(SystemTime{}));
  if (CookieSecure(req)) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  w.Header().Add("Set-Cookie", std::move(cookie));
}

// Returns the plain token, or nullopt once an error answer has been written, so callers return
// without writing another. Use *expires only when a token came back: it is set before the row is
// stored.
std::optional<std::string> AuthHandler::StartSession(http::ResponseWriter& w, const Context& ctx,
                                                     std::string_view user_id, SystemTime now,
                                                     SystemTime* expires) {
  Result<std::string> token = auth::GenerateToken();
  if (!token.ok()) {
    httpx::WriteError(w, 500, "token_generation_failed", token.status().message());
    return std::nullopt;
  }
  *expires = now + security::CurrentSettings(security_)->SessionDuration();
  // Only the hash is stored. Logout finds the row by hashing the cookie with the same HashToken,
  // so both places must change together.
  metastore::Session session{NewUUID(), std::string(user_id), auth::HashToken(*token),
                             FormatTimeUTC(now), FormatTimeUTC(*expires)};
  if (Status st = sessions_.Create(ctx, session); !st.ok()) {
    httpx::WriteError(w, 500, "session_create_failed", st.message());
    return std::nullopt;
  }
  return std::move(*token);
}

void AuthHandler::Login(http::Request& req, http::ResponseWriter& w) {
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::string email, password;
  body->Get("email", &email);
  body->Get("password", &password);
  // The reads are judged together here, so a malformed field is reported as an invalid body before
  // the check for empty values.
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  if (email.empty() || password.empty()) {
    return httpx::WriteError(w, 400, "missing_field", "email and password are required");
  }

  Result<std::optional<metastore::User>> user = users_.GetByEmail(req.ctx, email);
  if (!user.ok()) return httpx::WriteError(w, 500, "lookup_failed", user.status().message());
  // An unknown e-mail costs the same bcrypt work as a wrong password.
  const std::string no_hash;
  const std::string& hash = user->has_value() ? (*user)->password_hash : no_hash;
  // The password check must stay left of ||: the other way round, an unknown e-mail would skip it
  // and answer faster. The has_value test is still needed, as the user is dereferenced below.
  if (!auth::VerifyPasswordTimingSafe(hash, password) || !user->has_value()) {
    return httpx::WriteError(w, 401, "invalid_credentials", "email or password is incorrect");
  }

  SystemTime now = std::chrono::system_clock::now();
  SystemTime expires;
  std::optional<std::string> token = StartSession(w, req.ctx, (*user)->id, now, &expires);
  if (!token) return;
  // The cookie follows the stored row, so a failed StartSession leaves the client without a cookie
  // for a session that does not exist.
  SetSessionCookie(w, req, *token, expires);
  httpx::WriteJSON(w, 200, ToUserResponse(**user));
}

void AuthHandler::Logout(http::Request& req, http::ResponseWriter& w) {
  // The cookie's session goes even when the caller was identified by a token;
  // a failed deletion leaves only a row that can no longer be presented.
  if (std::optional<std::string> cookie = req.Cookie(kSessionCookie); cookie && !cookie->empty()) {
    (void)sessions_.DeleteByTokenHash(req.ctx, auth::HashToken(*cookie));
  }
  // Runs with or without a cookie in the request, so signing out twice answers 200 both times.
  ClearSessionCookie(w, req);
  httpx::WriteJSON(w, 200, OKStatusBody());
}

void AuthHandler::Me(http::Request& req, http::ResponseWriter& w) {
  const metastore::User* caller = auth::UserFromContext(req);
  // The null test keeps a route wired without the authentication guard from dereferencing a
  // missing caller; it answers 401 instead.
  if (caller == nullptr) return httpx::WriteError(w, 401, "not_authenticated", "login required");
  httpx::WriteJSON(w, 200, ToUserResponse(*caller));
}

void AuthHandler::ListTokens(http::Request& req, http::ResponseWriter& w) {
  const metastore::User* caller = auth::UserFromContext(req);
  if (caller == nullptr) return httpx::WriteError(w, 401, "not_authenticated", "login required");
  Result<std::vector<metastore::APIToken>> tokens = tokens_.ListForUser(req.ctx, caller->id);
  if (!tokens.ok()) return httpx::WriteError(w, 500, "list_failed", tokens.status().message());
  // Starting from an Array makes a caller without tokens get an empty list, not null.
  json::Array list;
  for (const metastore::APIToken& t : *tokens) list.push_back(ToTokenResponse(t));
  json::Object out;
  out["tokens"] = std::move(list);
  httpx::WriteJSON(w, 200, out);
}

void AuthHandler::CreateToken(http::Request& req, http::ResponseWriter& w) {
  const metastore::User* caller = auth::UserFromContext(req);
  if (caller == nullptr) return httpx::WriteError(w, 401, "not_authenticated", "login required");
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::string name;
  body->Get("name", &name);
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  if (name.empty()) return httpx::WriteError(w, 400, "missing_field", "name is required");

  Result<std::string> token = auth::GenerateToken();
  if (!token.ok()) {
    return httpx::WriteError(w, 500, "token_generation_failed", token.status().message());
  }
  // The row takes the hash and no last use, so the answer built from it shows last_used_at as
  // null.
  metastore::APIToken row{NewUUID(), caller->id,  name, auth::HashToken(*token),
                          NowText(), std::nullopt};
  if (Status st = tokens_.Create(req.ctx, row); !st.ok()) {
    return httpx::WriteError(w, 500, "token_create_failed", st.message());
  }
  // The one place where the plain token leaves the server. A caller who loses it has to create
  // another, as the hash cannot be turned back.
  httpx::WriteJSON(w, 201, ToTokenResponse(row, *token));
}

void AuthHandler::DeleteToken(http::Request& req, http::ResponseWriter& w) {
  const metastore::User* caller = auth::UserFromContext(req);
  if (caller == nullptr) return httpx::WriteError(w, 401, "not_authenticated", "login required");
  // The caller's id goes along with the token id. A count of zero becomes a 404 that does not say
  // why nothing was removed.
  Result<int64_t> removed = tokens_.DeleteForUser(req.ctx, req.Param("id"), caller->id);
  if (!removed.ok()) return httpx::WriteError(w, 500, "delete_failed", removed.status().message());
  if (*removed == 0) return httpx::WriteError(w, 404, "not_found", "token not found");
  httpx::WriteJSON(w, 200, OKStatusBody());
}

}  // namespace oxvane::handlers
