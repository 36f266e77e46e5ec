#pragma once

// The administration of scripts, custom endpoints and hook bindings under
// /api/v1/scripts-admin, and the test run of unstored code. Every route is for
// signed-in administrators (the router's guards). Each stored script is also
// mirrored as <ID>.js in the scripts directory; the mirror is written and
// removed, never read, and its failures are only logged.
//
// Built once at start; keeps no state of its own; thread-safe.

#include <string>
#include <string_view>

#include "lib/base/status.h"
#include "lib/http/http.h"
#include "metastore/custom_endpoint_repo.h"
#include "metastore/hook_binding_repo.h"
#include "metastore/script_repo.h"
#include "scripting/registry.h"

namespace oxvane::handlers {

class ScriptHandler {
 public:
  struct Deps {
    metastore::ScriptRepo& scripts;
    metastore::CustomEndpointRepo& endpoints;
    metastore::HookBindingRepo& hooks;
    scripting::Registry& registry;
    std::string scripts_dir;
  };

  explicit ScriptHandler(Deps deps);

  Status ListScripts(http::Request& req, http::ResponseWriter& w);
  Status CreateScript(http::Request& req, http::ResponseWriter& w);
  // PATCH /scripts-admin/{id} {"name","code","enabled"}: replaces the three,
  // 200 the script with its version as the ETag. 412 `version_mismatch` when
  // If-Match or the body's `version` names another version than the stored
  // one (nothing changed).
  Status UpdateScript(http::Request& req, http::ResponseWriter& w);
  Status DeleteScript(http::Request& req, http::ResponseWriter& w);
  Status RunScript(http::Request& req, http::ResponseWriter& w);
  Status ListEndpoints(http::Request& req, http::ResponseWriter& w);
  Status CreateEndpoint(http::Request& req, http::ResponseWriter& w);
  Status UpdateEndpoint(http::Request& req, http::ResponseWriter& w);
  Status DeleteEndpoint(http::Request& req, http::ResponseWriter& w);
  Status ListHookBindings(http::Request& req, http::ResponseWriter& w);
  Status CreateHookBinding(http::Request& req, http::ResponseWriter& w);
  Status UpdateHookBinding(http::Request& req, http::ResponseWriter& w);
  Status DeleteHookBinding(http::Request& req, http::ResponseWriter& w);

 private:
  // The script of the path parameter `id`, read through `scripts`: 500
  // `lookup_failed`, 404 `not_found` "script not found".
  Result<metastore::Script> PathScript(const http::Request& req,
                                       metastore::ScriptRepo& scripts) const;
  // The same for the custom endpoint ("custom endpoint not found") and the
  // hook binding ("hook binding not found") of `id`.
  Result<metastore::CustomEndpoint> PathEndpoint(const http::Request& req,
                                                 metastore::CustomEndpointRepo& endpoints) const;
  Result<metastore::HookBinding> PathHookBinding(const http::Request& req,
                                                 metastore::HookBindingRepo& hooks) const;
  void WriteScriptFile(std::string_view id, std::string_view code) const;
  void DeleteScriptFile(std::string_view id) const;

  Deps d_;
};

}  // namespace oxvane::handlers
