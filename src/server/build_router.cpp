#include "server/build_router.h"

#include <utility>

#include "headless/state.h"
#include "httpx/write.h"
#include "lib/base/context.h"
#include "lib/base/log.h"
#include "lib/json/json.h"
#include "metastore/settings_repo.h"
#include "security/middleware.h"
#include "security/settings.h"
#include "web/inline_scripts.h"

namespace oxvane::server {
namespace {

void Healthz(http::Request&, http::ResponseWriter& w) {
  httpx::WriteJSON(w, 200, json::Object{{"status", "ok"}});
}

void NotFound(http::Request&, http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

// The routes the server has so far; the API router takes over this dispatch.
http::Handler Routes() {
  return [](http::Request& req, http::ResponseWriter& w) {
    if (req.path != "/healthz") return NotFound(req, w);
    if (req.method == "GET") return Healthz(req, w);
    w.Header().Set("Allow", "GET");
    w.WriteHeader(405);
  };
}

// The long-lived services, owned here and kept alive by the outer handler.
struct Services {
  std::shared_ptr<headless::State> headless;
  std::shared_ptr<security::Store> settings;
};

}  // namespace

BuiltRouter BuildRouter(std::shared_ptr<sql::Db> db, const config::ServerConfig& cfg) {
  // Start-up work runs to its end: nothing cancels it.
  Context ctx = Context::Background();
  auto services = std::make_shared<Services>();

  metastore::AdminUISettingsRepo admin_ui(db);
  Result<bool> admin_disabled = admin_ui.GetAdminDisabled(ctx);
  if (!admin_disabled.ok()) log::Fatalf("read admin UI setting: {}", admin_disabled.status());
  services->headless = headless::New(cfg.headless, cfg.master_token, *admin_disabled);
  if (services->headless->Active()) {
    log::Printf("headless mode: admin UI is switched off, only the API (API tokens) is available");
  }

  security::Settings defaults = security::Defaults(cfg.login_rate_limit, cfg.login_rate_window);
  metastore::SecuritySettingsRepo security_repo(db);
  Result<std::string> stored = security_repo.Get(ctx);
  if (!stored.ok()) log::Fatalf("read security settings: {}", stored.status());
  auto [settings, merge_status] = security::Merge(*stored, defaults);
  if (!merge_status.ok()) {
    log::Printf("WARNING: stored security settings unusable ({}) -- using defaults", merge_status);
  }
  services->settings = std::make_shared<security::Store>(std::move(settings));

  const security::Store* store = services->settings.get();
  http::Handler scrubbed = security::ScrubErrors(store, Routes());
  std::vector<std::string> script_hashes = web::InlineScriptHashes();
  http::Handler outer =
      security::Headers(store, cfg.trust_proxy_headers, std::move(script_hashes),
                        security::CSRF(store, security::BodyLimit(store, std::move(scrubbed))));

  // The handler holds the services, so they live as long as it is served.
  http::Handler handler = [services, outer = std::move(outer)](
                              http::Request& req, http::ResponseWriter& w) { outer(req, w); };
  return BuiltRouter{std::move(handler), [] {}};
}

}  // namespace oxvane::server
