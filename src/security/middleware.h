#pragma once

// The outer middleware chain every request passes before the router:
// Headers -> CSRF -> BodyLimit -> (remote proxy) -> ScrubErrors -> router.
// Each reads the live settings on every request.

#include <string>
#include <string_view>
#include <vector>

#include "lib/http/http.h"
#include "security/settings.h"

namespace oxvane::security {

inline constexpr std::string_view kSessionCookieName = "oxvane_session";

// Sets the security response headers, then calls `next`. `script_hashes` are the
// CSP source texts of the web interface's inline scripts ("sha256-...").
http::Handler Headers(const Store* store, bool trust_proxy_headers,
                      std::vector<std::string> script_hashes, http::Handler next);
// Refuses cross-origin writes that carry the session cookie and no bearer
// token, and cross-origin sign-in and first-run setup requests with or without
// a cookie (a foreign page must not sign its visitor in to an account of its
// choosing, nor claim a fresh instance).
http::Handler CSRF(const Store* store, http::Handler next);
// Caps request bodies other than multipart ones at max_body_mb.
http::Handler BodyLimit(const Store* store, http::Handler next);

// The most a handler reads of a body: the request's own limit, set by
// BodyLimit, else the body size of `store`'s live settings (null: the
// defaults) for a request the chain did not cap (a multipart one, a handler
// called without the chain).
inline size_t BodyCap(const http::Request& req, const Store* store = nullptr) {
  return req.body_limit().value_or(CurrentSettings(store)->MaxBodyBytes());
}
// Hides the message of 5xx JSON answers from callers who are not administrators,
// logging the original under a reference.
http::Handler ScrubErrors(const Store* store, http::Handler next);

std::string BuildCSP(const std::vector<std::string>& script_hashes, const Settings& s);
bool IsSecureRequest(const http::Request& req, bool trust_proxy_headers);

// Marks the request's error scope as an administrator's, so its 5xx answers go
// out unscrubbed. A request without a scope is left alone.
void MarkAdmin(http::Request& req);

// The token of an "Authorization: Bearer <token>" header (that spelling only,
// surrounding blanks trimmed), or "" when the header carries none. Only such a
// token stands in for the session cookie.
std::string AuthorizationBearer(const http::Request& req);

// URL paths whose handlers do their own sign-in checks.
bool SelfManagedPath(std::string_view path);

}  // namespace oxvane::security
