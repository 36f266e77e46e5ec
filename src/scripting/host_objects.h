#pragma once

// The globals a script sees besides the standard library, and what a run
// leaves behind in them. Internal to the scripting package.

#include <optional>
#include <string>
#include <vector>

#include <jsapi.h>
#include <boost/json/value.hpp>

#include "lib/base/context.h"
#include "lib/base/status.h"
#include "metastore/user_repo.h"
#include "scripting/registry.h"
#include "scripting/table_access.h"

namespace oxvane::scripting {

// Everything a run's host objects use. Lives on the caller's stack for the run.
struct RunEnv {
  // Host calls run under this context (the time limit is added by the run).
  Context ctx = Context::Background();
  TableAccess* table = nullptr;
  const metastore::User* user = nullptr;  // acting user; null: none
  // Stored scripts log "[script:<name>] ..." to the process log; a test run
  // collects its lines here instead.
  std::string script_name;
  std::vector<std::string>* test_logs = nullptr;
  // Defined when present.
  const boost::json::value* request = nullptr;
  const boost::json::value* event = nullptr;
  bool with_response = false;

  // Filled during the run.
  std::vector<Status> host_failures;
  bool written = false;
  // The global's `response`. Rooted here: the collector moves objects, so a
  // bare pointer would not survive the run.
  std::optional<JS::PersistentRootedObject> response;

  JSObject* Response() const { return response ? response->get() : nullptr; }
};

// Defines log, oxvane and, as the env says, request, response and event.
bool InstallGlobals(JSContext* cx, JS::HandleObject global, RunEnv& env);

// The response object's state (inside the run's realm).
ScriptResponse ReadResponse(JSContext* cx, RunEnv& env);

// The host failure carried by an uncaught exception value, if it is one.
std::optional<Status> HostFailureOf(JSContext* cx, JS::HandleValue thrown, const RunEnv& env);

}  // namespace oxvane::scripting
