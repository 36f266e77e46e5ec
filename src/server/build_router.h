#pragma once

// The composition root: every long-lived service of the server is built here,
// once, in dependency order, and handed to its users as a plain reference.
// docs/ARCHITECTURE.md ("Composition root") lists the order.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/server_config.h"
#include "lib/http/http.h"
#include "lib/sql/sql.h"

namespace oxvane::server {

struct BuiltRouter {
  http::Handler handler;            // the outer handler the listener serves
  std::function<void()> cleanup;    // closes what the services hold open; run once at exit
  std::vector<std::string> routes;  // every route of the router, as "METHOD /pattern"
};

// Builds the whole handler over the open metadata database `db`, running the
// start-up provisioning before it returns. Does not return failures: a failing
// step is logged with its cause and ends the process with status 1.
BuiltRouter BuildRouter(std::shared_ptr<sql::Db> db, const config::ServerConfig& cfg);

}  // namespace oxvane::server
