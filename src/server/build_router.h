#pragma once

// The outer handler of the server over its services (server/services.h): the
// router, the error scrubbing, the in-process API of the installer, the demo
// workspace at start and the outer middleware chain.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/server_config.h"
#include "lib/base/result.h"
#include "lib/http/http.h"
#include "lib/sql/sql.h"
#include "server/services.h"

namespace oxvane::server {

struct BuiltRouter {
  http::Handler handler;            // the outer handler the listener serves
  std::function<void()> cleanup;    // closes what the services hold open; run once at exit
  std::vector<std::string> routes;  // every route of the router, as "METHOD /pattern"
};

// Builds the outer handler over `services`, which it keeps alive, and runs the
// start-up demo step once the router exists. Never fails: a failed demo is
// logged and the start goes on.
BuiltRouter BuildRouter(std::shared_ptr<Services> services, const config::ServerConfig& cfg);

// BuildServices over the open metadata database `db`, then BuildRouter: the
// whole start but the listener, as tests and benchmarks make it.
Result<BuiltRouter> BuildServer(std::shared_ptr<sql::Db> db, const config::ServerConfig& cfg);

}  // namespace oxvane::server
