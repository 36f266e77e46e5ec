#include "server/build_router.h"

#include <utility>

#include "lib/base/context.h"
#include "lib/base/log.h"
#include "provisioning/startup.h"
#include "security/middleware.h"
#include "web/inline_scripts.h"

namespace oxvane::server {

BuiltRouter BuildRouter(std::shared_ptr<Services> services, const config::ServerConfig& cfg) {
  const Context ctx = Context::Background();
  Services& s = *services;
  const security::Store* store = s.access.settings.get();
  std::vector<std::string> routes;
  http::Handler router = api::NewRouter(RouterDepsOf(s), &routes);
  http::Handler scrubbed = security::ScrubErrors(store, std::move(router));
  // The in-process road of the demo seeder: the router and everything in it,
  // without the outer chain.
  s.provisioning.installer->SetHandler(scrubbed);

  if (s.access.bootstrapped && cfg.install_demo)
    provisioning::InstallDemoAtStartup(ctx, s.stores.users, *s.provisioning.installer);

  std::vector<std::string> script_hashes = web::InlineScriptHashes();
  // Relayed requests pass the local security headers, CSRF check and body
  // limit, but not the local router, guards or error scrubbing.
  http::Handler outer = security::Headers(
      store, cfg.trust_proxy_headers, std::move(script_hashes),
      security::CSRF(store,
                     security::BodyLimit(store, s.access.remote_proxy->Wrap(std::move(scrubbed)))));

  // The handler holds the services, so they live as long as it is served.
  http::Handler handler = [services, outer = std::move(outer)](
                              http::Request& req, http::ResponseWriter& w) { outer(req, w); };
  auto cleanup = [services, db = s.stores.meta_db] {
    (void)services->data.pools->CloseAll();
    // Folds the write-ahead log into the database file, so that a stopped
    // instance is one self-contained file (for copies and backups).
    if (auto r = db->Exec(Context::Background(), "PRAGMA wal_checkpoint(TRUNCATE)"); !r.ok()) {
      log::Printf("WARNING: checkpoint of the meta db failed: {}", r.status());
    }
  };
  return BuiltRouter{std::move(handler), std::move(cleanup), std::move(routes)};
}

Result<BuiltRouter> BuildServer(std::shared_ptr<sql::Db> db, const config::ServerConfig& cfg) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<Services> services, BuildServices(std::move(db), cfg));
  return BuildRouter(std::move(services), cfg);
}

}  // namespace oxvane::server
