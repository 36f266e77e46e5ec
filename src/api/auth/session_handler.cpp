/*
 * Answers the sign-in, sign-out, caller and API token requests by joining the repositories to JSON
 * replies. Login checks the password, has SessionCookies store a session, and sets the cookie
 * before the body is written. The methods that take a caller rely on the router having identified
 * that user, and they pass the caller's id to the token repository so that each user reaches only
 * their own tokens. Failures are returned as a Status for the layer above to write.
 */
#include "api/auth/session_handler.h"

#include <optional>
#include <string>
#include <vector>

#include "api/auth/user_answer.h"
#include "auth/password.h"
#include "auth/token.h"
#include "lib/base/random.h"
#include "lib/base/time.h"
#include "security/middleware.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

// One shape serves both listing and creation. An unset last_used_at is sent as null, while an
// empty token leaves its key out altogether.
struct TokenAnswer {
  std::string id;
  std::string name;
  std::string created_at;
  std::optional<std::string> last_used_at;
  json::OmitEmpty<std::string> token;  // the plain token, only when it is created

  static TokenAnswer Of(const metastore::APIToken& t, std::string plain_token = {}) {
    return {t.id, t.name, t.created_at, t.last_used_at, std::move(plain_token)};
  }
};
BOOST_DESCRIBE_STRUCT(TokenAnswer, (), (id, name, created_at, last_used_at, token))

struct TokensAnswer {
  std::vector<TokenAnswer> tokens;
};
BOOST_DESCRIBE_STRUCT(TokensAnswer, (), (tokens))

}  // namespace

// The cookies are built from d_, not from deps, which has been moved from by then. This needs d_
// to stay declared before cookies_, since members are initialised in declaration order.
SessionHandler::SessionHandler(Deps deps)
    : d_(std::move(deps)), cookies_(d_.security, d_.trust_proxy_headers) {}

Status SessionHandler::Login(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string email, password;
  body.Get("email", &email);
  body.Get("password", &password);
  // Checked after both Gets because a field of the wrong type shows up here: {"email":1} is
  // answered as an invalid body, not as a missing field.
  if (!body.ok()) return wire::InvalidBody();
  if (email.empty() || password.empty()) {
    return wire::Fail(wire::kMissingField, "email and password are required");
  }

  Result<std::optional<metastore::User>> user = d_.users.GetByEmail(req.ctx, email);
  if (!user.ok()) return wire::Fail(wire::kLookupFailed, user.status());
  // An unknown e-mail costs the same bcrypt work as a wrong password.
  const std::string no_hash;
  const std::string& hash = user->has_value() ? (*user)->password_hash : no_hash;
  // The verification stands left of || so that it runs for an unknown e-mail too; with the
  // operands swapped, the short circuit would skip the bcrypt work and the answer time would tell
  // which e-mails exist. Past this check the user is known to be present, which the dereferences
  // below rely on.
  if (!auth::VerifyPasswordTimingSafe(hash, password) || !user->has_value()) {
    return wire::Fail(wire::kInvalidCredentials, "email or password is incorrect");
  }

  OX_ASSIGN_OR_RETURN(
      SessionCookies::Started session,
      cookies_.Start(req.ctx, d_.sessions, (*user)->id, std::chrono::system_clock::now()));
  cookies_.Set(w, req, session.token, session.expires);
  return wire::Reply(w, 200, UserAnswer::Of(**user));
}

Status SessionHandler::Logout(http::Request& req, http::ResponseWriter& w) {
  // The cookie's session goes even when the caller was identified by a token;
  // a failed deletion leaves only a row that can no longer be presented.
  if (std::optional<std::string> cookie = req.Cookie(kSessionCookie); cookie && !cookie->empty()) {
    (void)d_.sessions.DeleteByTokenHash(req.ctx, auth::HashToken(*cookie));
  }
  // Runs whether or not a cookie came with the request, so a sign-out by API token also tells the
  // browser to drop it.
  cookies_.Clear(w, req);
  return wire::Reply(w, 200, wire::OKAnswer{});
}

Status SessionHandler::Me(http::Request&, http::ResponseWriter& w, const metastore::User& caller) {
  return wire::Reply(w, 200, UserAnswer::Of(caller));
}

Status SessionHandler::ListTokens(http::Request& req, http::ResponseWriter& w,
                                  const metastore::User& caller) {
  Result<std::vector<metastore::APIToken>> tokens = d_.tokens.ListForUser(req.ctx, caller.id);
  if (!tokens.ok()) return wire::Fail(wire::kListFailed, tokens.status());
  TokensAnswer out;
  for (const metastore::APIToken& t : *tokens) out.tokens.push_back(TokenAnswer::Of(t));
  return wire::Reply(w, 200, out);
}

Status SessionHandler::CreateToken(http::Request& req, http::ResponseWriter& w,
                                   const metastore::User& caller) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string name;
  body.Get("name", &name);
  if (!body.ok()) return wire::InvalidBody();
  // The name is not trimmed, so one made of spaces passes.
  if (name.empty()) return wire::Fail(wire::kMissingField, "name is required");
  OX_RETURN_IF_ERROR(wire::CheckLength("name", name));

  Result<std::string> token = auth::GenerateToken();
  if (!token.ok()) return wire::Fail(wire::kTokenGenerationFailed, token.status());
  metastore::APIToken row{NewUUID(), caller.id,   name, auth::HashToken(*token),
                          NowText(), std::nullopt};
  if (Status st = d_.tokens.Create(req.ctx, row); !st.ok()) {
    return wire::Fail(wire::kTokenCreateFailed, st);
  }
  // The row holds only the hash, so the plain token cannot be shown again after this answer.
  return wire::Reply(w, 201, TokenAnswer::Of(row, *token));
}

Status SessionHandler::DeleteToken(http::Request& req, http::ResponseWriter& w,
                                   const metastore::User& caller) {
  Result<int64_t> removed = d_.tokens.DeleteForUser(req.ctx, req.Param("id"), caller.id);
  if (!removed.ok()) return wire::Fail(wire::kDeleteFailed, removed.status());
  // The deletion matches on both the token id and the caller, so another user's token removes 0
  // rows and gets the same 404 as an id that does not exist.
  if (*removed == 0) return wire::Fail(wire::kNotFound, "token not found");
  return wire::Reply(w, 200, wire::OKAnswer{});
}

}  // namespace oxvane::handlers
