#pragma once

// Sign-in, sign-out, who-am-I and the caller's own API tokens, under
// /api/v1/auth.
//
// Built once at start from its Deps, whose references must outlive it, and
// shared by every request thread; it keeps no state of its own. The router
// puts the guards in front (the headless guard and the login limiter on
// Login, RequireAuth on the rest).

#include "api/auth/session_cookie.h"
#include "lib/http/http.h"
#include "metastore/api_token_repo.h"
#include "metastore/session_repo.h"
#include "metastore/user_repo.h"
#include "security/settings.h"

namespace oxvane::handlers {

class SessionHandler {
 public:
  struct Deps {
    // The live settings (session duration, cookie rule); null: the defaults.
    const security::Store* security = nullptr;
    metastore::UserRepo& users;
    metastore::SessionRepo& sessions;
    metastore::ApiTokenRepo& tokens;
    bool trust_proxy_headers = false;
  };

  explicit SessionHandler(Deps deps);
  SessionHandler(const SessionHandler&) = delete;
  SessionHandler& operator=(const SessionHandler&) = delete;

  // POST /auth/login {"email","password"}: 200 with the user and the session
  // cookie; 400 `missing_field`, 401 `invalid_credentials` (an unknown e-mail
  // costs the same work as a wrong password).
  Status Login(http::Request& req, http::ResponseWriter& w);
  // POST /auth/logout: removes the cookie's session, clears the cookie.
  Status Logout(http::Request& req, http::ResponseWriter& w);
  // GET /auth/me: the caller.
  Status Me(http::Request& req, http::ResponseWriter& w, const metastore::User& caller);
  // GET, POST /auth/tokens and DELETE /auth/tokens/{id}: the caller's own API
  // tokens; the plain token appears only in the answer that creates it.
  Status ListTokens(http::Request& req, http::ResponseWriter& w, const metastore::User& caller);
  Status CreateToken(http::Request& req, http::ResponseWriter& w, const metastore::User& caller);
  Status DeleteToken(http::Request& req, http::ResponseWriter& w, const metastore::User& caller);

  const SessionCookies& cookies() const { return cookies_; }

 private:
  Deps d_;
  SessionCookies cookies_;
};

}  // namespace oxvane::handlers
