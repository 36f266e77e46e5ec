#include "server/build_router.h"

#include "httpx/write.h"
#include "lib/base/context.h"
#include "lib/base/log.h"
#include "lib/json/json.h"
#include "metastore/settings_repo.h"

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

}  // namespace

BuiltRouter BuildRouter(std::shared_ptr<sql::Db> db, const config::ServerConfig& cfg) {
  // Start-up work runs to its end: nothing cancels it.
  Context ctx = Context::Background();

  metastore::AdminUISettingsRepo admin_ui(db);
  Result<bool> admin_disabled = admin_ui.GetAdminDisabled(ctx);
  if (!admin_disabled.ok()) log::Fatalf("read admin UI setting: {}", admin_disabled.status());
  if (cfg.headless || *admin_disabled) {
    log::Printf("headless mode: admin UI is switched off, only the API (API tokens) is available");
  }

  return BuiltRouter{Routes(), [] {}};
}

}  // namespace oxvane::server
