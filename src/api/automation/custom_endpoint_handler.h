#pragma once

// The dispatcher of custom endpoints: any method of /api/v1/scripts/*. It picks
// the most specific stored endpoint for the method and path, applies the
// endpoint's own sign-in rule, runs its script on the request's thread and
// turns the script's response or result into the answer.
//
// Built once at start and shared by every request thread; keeps no state of
// its own (the compiled programs are the registry's). The router puts only
// TryAuthenticate before it: whoever the caller is, the endpoint decides.

#include <cstddef>
#include <map>
#include <string>

#include "auth/middleware.h"
#include "lib/base/status.h"
#include "lib/http/http.h"
#include "metastore/custom_endpoint_repo.h"
#include "scripting/registry.h"

namespace oxvane::handlers {

// Request bodies beyond this are not read for a custom endpoint.
inline constexpr size_t kMaxCustomEndpointBody = 10 * 1024 * 1024;

class CustomEndpointHandler {
 public:
  struct Deps {
    metastore::CustomEndpointRepo& endpoints;
    scripting::Registry& registry;
    // The sign-in check of endpoints whose auth mode is "authenticated".
    const auth::Middleware& auth;
  };
  explicit CustomEndpointHandler(Deps deps) : d_(deps) {}

  // ANY /scripts/*: the chosen endpoint's answer. No match, or a match whose
  // script is disabled, answers 404 `not_found`; a refused sign-in answers as
  // RequireAuth does; a run past the time limit 504 `script_timeout`; a failed
  // run 500 `script_error`.
  Status Dispatch(http::Request& req, http::ResponseWriter& w);

 private:
  // `path`: "/" and the part of the request path below the mount.
  Status Run(http::Request& req, http::ResponseWriter& w, const std::string& path,
             const metastore::CustomEndpointWithScript& ep,
             const std::map<std::string, std::string>& params);

  Deps d_;
};

}  // namespace oxvane::handlers
