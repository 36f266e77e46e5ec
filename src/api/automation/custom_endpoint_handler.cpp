/*
 * Turns a request below the scripts mount into a run of the stored script bound to its method and
 * path. Dispatch picks the endpoint and applies its sign-in rule; Run builds the script's view of
 * the request, executes it and writes the answer or maps the failure to an error. Run works on
 * references to what Dispatch holds, so it has to finish before Dispatch returns.
 */
#include "api/automation/custom_endpoint_handler.h"

#include <optional>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "auth/context.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "scripting/http_answer.h"
#include "scripting/path_pattern.h"
#include "wire/errors.h"

namespace oxvane::handlers {

Status CustomEndpointHandler::Dispatch(http::Request& req, http::ResponseWriter& w) {
  std::string rest = req.Param("*");
  // One leading slash is dropped and one put back, so "hello" and "/hello" both become "/hello"
  // and nothing becomes "/". A trailing slash is kept.
  if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  const std::string path = "/" + rest;
  Result<std::vector<metastore::CustomEndpointWithScript>> endpoints =
      d_.endpoints.ListForMethod(req.ctx, req.method);
  if (!endpoints.ok()) return wire::Fail(wire::kLookupFailed, endpoints.status().message());
  std::optional<scripting::EndpointMatch> m = scripting::MatchEndpoint(*endpoints, path);
  // A disabled script is answered just like a missing endpoint, and no second search for another
  // match is made.
  if (!m || !m->endpoint->script_enabled) {
    return wire::Fail(wire::kNotFound, "no custom endpoint registered for this method and path");
  }
  const metastore::CustomEndpointWithScript& ep = *m->endpoint;
  // Only kPublic skips the sign-in; every other mode goes through the check below.
  if (ep.auth_mode == metastore::EndpointAuth::kPublic) return Run(req, w, path, ep, m->params);
  // A refused sign-in is answered by the check itself; the run's outcome
  // comes back through `ran`.
  Status ran;
  http::Handler run = [&](http::Request& r, http::ResponseWriter& rw) {
    ran = Run(r, rw, path, ep, m->params);
  };
  d_.auth.RequireAuth(std::move(run))(req, w);
  // After a refused sign-in `ran` is still an OK status, so no second answer is written over the
  // refusal.
  return ran;
}

Status CustomEndpointHandler::Run(http::Request& req, http::ResponseWriter& w,
                                  const std::string& path,
                                  const metastore::CustomEndpointWithScript& ep,
                                  const std::map<std::string, std::string>& params) {
  const boost::json::value request =
      scripting::ScriptRequest(req, path, params, kMaxCustomEndpointBody);
  // A caller without credentials acts as nobody: a public endpoint's table
  // calls are refused rather than run with an administrator's rights.
  scripting::RunOutcome out =
      d_.registry.RunForRequest(req.ctx, ep, request, auth::UserFromContext(req));
  if (!out.error.ok()) {
    if (out.error.Is(scripting::kErrScriptTimeout)) {
      return wire::Fail(wire::kScriptTimeout, "the script exceeded its execution time limit");
    }
    // Data access failures are logged in detail while the caller gets a fixed text. The script's
    // own errors, below, are passed on as they are.
    if (out.host_failure) {
      log::Printf("scripting: endpoint {} {} ({}): {}", ep.method, Quote(ep.path_pattern),
                  ep.script_id, out.host_failure->message());
      return wire::Fail(wire::kScriptError, "the script failed while accessing data");
    }
    return wire::Fail(wire::kScriptError, out.error.message());
  }
  scripting::WriteScriptAnswer(w, out);
  return Status();
}

}  // namespace oxvane::handlers
