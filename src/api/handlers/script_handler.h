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

#include "lib/http/http.h"
#include "metastore/automation_repo.h"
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

  void ListScripts(http::Request& req, http::ResponseWriter& w);
  void CreateScript(http::Request& req, http::ResponseWriter& w);
  void UpdateScript(http::Request& req, http::ResponseWriter& w);
  void DeleteScript(http::Request& req, http::ResponseWriter& w);
  void RunScript(http::Request& req, http::ResponseWriter& w);
  void ListEndpoints(http::Request& req, http::ResponseWriter& w);
  void CreateEndpoint(http::Request& req, http::ResponseWriter& w);
  void UpdateEndpoint(http::Request& req, http::ResponseWriter& w);
  void DeleteEndpoint(http::Request& req, http::ResponseWriter& w);
  void ListHookBindings(http::Request& req, http::ResponseWriter& w);
  void CreateHookBinding(http::Request& req, http::ResponseWriter& w);
  void UpdateHookBinding(http::Request& req, http::ResponseWriter& w);
  void DeleteHookBinding(http::Request& req, http::ResponseWriter& w);

 private:
  void WriteScriptFile(std::string_view id, std::string_view code) const;
  void DeleteScriptFile(std::string_view id) const;

  Deps d_;
};

}  // namespace oxvane::handlers
