#pragma once

// What the router serves itself, beside the handlers it binds: the headless
// guard, the not-found answer, the health probe and the version answer.
//
// Each reads the headless state and the security settings per request, so a
// switch or settings change applies to the next request. Absent (null) state or
// store count as not headless and as the default settings. Both must outlive
// the handlers built over them.

#include <string>

#include "headless/state.h"
#include "lib/http/http.h"
#include "security/settings.h"

namespace oxvane::api {

// The body of the not-found answer while the instance is headless.
inline constexpr std::string_view kHeadlessNotice =
    "Oxvane is running headless -- only the API is available.\n";

// While headless: 404 `headless` "the admin UI of this instance is switched off
// -- use an API token", and the rest of the chain does not run.
http::Middleware HeadlessGuard(const headless::State* state);

// Every unmatched request at every level of the tree: the plain-text headless
// notice (404) while headless, else `web` (the embedded interface, which answers
// a plain 404 under "/api/").
http::Handler NotFoundHandler(const headless::State* state, http::Handler web);

// GET /healthz: 200 {"status":"ok"}, also while headless.
void Healthz(http::Request& req, http::ResponseWriter& w);

// GET /api/v1/version, behind TryAuthenticate: 200 {"version": `version`} when
// expose_version is set or a caller is attached, else {"version": ""}.
http::Handler VersionHandler(const security::Store* settings, std::string version);

}  // namespace oxvane::api
