#include "api/router.h"

#include <memory>
#include <string>
#include <utility>

#include "api/own_handlers.h"
#include "lib/router/router.h"
#include "web/handler.h"

namespace oxvane::api {
namespace {

using handlers::AuditLogHandler;
using handlers::AuthHandler;
using handlers::DataSourceHandler;
using handlers::GroupHandler;
using handlers::ProjectSettingsHandler;
using handlers::RecordHandler;
using handlers::ScriptHandler;
using handlers::SecuritySettingsHandler;
using handlers::SystemHandler;
using router::Router;

// A handler calling method `fn` of the borrowed `h`.
template <typename H>
http::Handler Bind(H& h, void (H::*fn)(http::Request&, http::ResponseWriter&)) {
  return [&h, fn](http::Request& req, http::ResponseWriter& w) { (h.*fn)(req, w); };
}

// The guards of the route table, built once and shared by every route.
struct Marks {
  http::Middleware hg;  // headless guard
  http::Middleware rl;  // login rate limiter
  http::Middleware ta;  // attach the caller when a credential resolves
  http::Middleware ra;  // signed-in caller required
  http::Middleware ad;  // administrator required (after ra)
  http::Middleware pr;  // read permission on {tableId}, or a public-read GET
  http::Middleware tw;  // write permission on {tableId} (after ra)
};

// Routes registered directly on the API router, open to anyone.
void PublicRoutes(Router& api, const RouterDeps& d, const Marks& g) {
  AuthHandler& auth = d.auth;
  api.Handle("POST", "/auth/login", Bind(auth, &AuthHandler::Login), {g.hg, g.rl});
  api.Handle("GET", "/auth/setup-status", Bind(auth, &AuthHandler::SetupStatus), {g.hg});
  api.Handle("POST", "/auth/setup", Bind(auth, &AuthHandler::Setup), {g.hg, g.rl});
  api.Handle("GET", "/version", VersionHandler(d.settings, std::string(d.version)), {g.ta});
  api.Handle("GET", "/auth/password-policy",
             Bind(d.security_settings, &SecuritySettingsHandler::PasswordPolicy));
  api.Handle("GET", "/project-settings",
             Bind(d.project_settings, &ProjectSettingsHandler::GetProjectSettings));
  if (d.script_registry != nullptr) {
    scripting::Registry& reg = *d.script_registry;
    api.HandleAny("/scripts/*", Bind(reg, &scripting::Registry::HandleCustomEndpoint), {g.ta});
  }
  // Any method of /endpoint-modules/* (EndpointModuleHandler), behind ta,
  // plugs in here.
}

// The signed-in group: ra stands on each route, not on unknown paths beside them.
void SignedInRoutes(Router::Group& in, const RouterDeps& d, const Marks& g) {
  AuthHandler& auth = d.auth;
  in.Handle("POST", "/auth/logout", Bind(auth, &AuthHandler::Logout), {g.hg});
  in.Handle("GET", "/auth/me", Bind(auth, &AuthHandler::Me));
  in.Handle("GET", "/auth/tokens", Bind(auth, &AuthHandler::ListTokens));
  in.Handle("POST", "/auth/tokens", Bind(auth, &AuthHandler::CreateToken));
  in.Handle("DELETE", "/auth/tokens/{id}", Bind(auth, &AuthHandler::DeleteToken));
  in.Handle("GET", "/auth/users", Bind(auth, &AuthHandler::ListUsers), {g.ad});
  in.Handle("POST", "/auth/users", Bind(auth, &AuthHandler::CreateUser), {g.ad});
  // The handler itself admits the user concerned or an administrator.
  in.Handle("PATCH", "/auth/users/{id}", Bind(auth, &AuthHandler::UpdateUser));
  in.Handle("DELETE", "/auth/users/{id}", Bind(auth, &AuthHandler::DeleteUser), {g.ad});
  in.Handle("POST", "/auth/users/{id}/password", Bind(auth, &AuthHandler::ChangePassword));
  in.Handle("GET", "/auth/users/{id}/groups", Bind(auth, &AuthHandler::ListUserGroups), {g.ad});
  in.Handle("GET", "/auth/users/{id}/table-permissions",
            Bind(auth, &AuthHandler::ListTablePermissions), {g.ad});
  in.Handle("PUT", "/auth/users/{id}/table-permissions",
            Bind(auth, &AuthHandler::SetTablePermissions), {g.ad});
  in.Handle("PUT", "/project-settings",
            Bind(d.project_settings, &ProjectSettingsHandler::UpdateProjectSettings), {g.ad});
  in.Handle("GET", "/security-settings", Bind(d.security_settings, &SecuritySettingsHandler::Get),
            {g.ad});
  in.Handle("PUT", "/security-settings",
            Bind(d.security_settings, &SecuritySettingsHandler::Update), {g.ad});
  in.Handle("GET", "/system", Bind(d.system, &SystemHandler::Get), {g.ad});
  in.Handle("PUT", "/system", Bind(d.system, &SystemHandler::Update), {g.ad});
}

// A subtree on which ad stands as well: it answers every request entering it,
// known path or not, before resolution.
std::shared_ptr<Router> AdminSubtree(const Marks& g) {
  auto sub = std::make_shared<Router>();
  sub->Use(g.ad);
  return sub;
}

std::shared_ptr<Router> AuditLogRoutes(const RouterDeps& d, const Marks& g) {
  auto sub = AdminSubtree(g);
  sub->Handle("GET", "/", Bind(d.audit_log, &AuditLogHandler::List));
  return sub;
}

std::shared_ptr<Router> ScriptAdminRoutes(ScriptHandler& h, const Marks& g) {
  auto sub = AdminSubtree(g);
  sub->Handle("GET", "/", Bind(h, &ScriptHandler::ListScripts));
  sub->Handle("POST", "/", Bind(h, &ScriptHandler::CreateScript));
  sub->Handle("POST", "/run", Bind(h, &ScriptHandler::RunScript));
  sub->Handle("GET", "/endpoints", Bind(h, &ScriptHandler::ListEndpoints));
  sub->Handle("POST", "/endpoints", Bind(h, &ScriptHandler::CreateEndpoint));
  sub->Handle("PATCH", "/endpoints/{id}", Bind(h, &ScriptHandler::UpdateEndpoint));
  sub->Handle("DELETE", "/endpoints/{id}", Bind(h, &ScriptHandler::DeleteEndpoint));
  sub->Handle("GET", "/hooks", Bind(h, &ScriptHandler::ListHookBindings));
  sub->Handle("POST", "/hooks", Bind(h, &ScriptHandler::CreateHookBinding));
  sub->Handle("PATCH", "/hooks/{id}", Bind(h, &ScriptHandler::UpdateHookBinding));
  sub->Handle("DELETE", "/hooks/{id}", Bind(h, &ScriptHandler::DeleteHookBinding));
  sub->Handle("PATCH", "/{id}", Bind(h, &ScriptHandler::UpdateScript));
  sub->Handle("DELETE", "/{id}", Bind(h, &ScriptHandler::DeleteScript));
  return sub;
}

std::shared_ptr<Router> GroupRoutes(const RouterDeps& d, const Marks& g) {
  GroupHandler& h = d.groups;
  auto sub = AdminSubtree(g);
  sub->Handle("GET", "/", Bind(h, &GroupHandler::ListGroups));
  sub->Handle("POST", "/", Bind(h, &GroupHandler::CreateGroup));
  sub->Handle("PATCH", "/{id}", Bind(h, &GroupHandler::UpdateGroup));
  sub->Handle("DELETE", "/{id}", Bind(h, &GroupHandler::DeleteGroup));
  sub->Handle("GET", "/{id}/members", Bind(h, &GroupHandler::ListMembers));
  sub->Handle("PUT", "/{id}/members", Bind(h, &GroupHandler::SetMembers));
  sub->Handle("GET", "/{id}/table-permissions", Bind(h, &GroupHandler::ListGroupTablePermissions));
  sub->Handle("PUT", "/{id}/table-permissions", Bind(h, &GroupHandler::SetGroupTablePermissions));
  return sub;
}

// ad stands on a group of routes here, not on the mount: a signed-in caller who
// is no administrator gets 404 for an unknown path.
std::shared_ptr<Router> DataSourceRoutes(const RouterDeps& d, const Marks& g) {
  DataSourceHandler& h = d.data_sources;
  auto sub = std::make_shared<Router>();
  sub->Handle("GET", "/", Bind(h, &DataSourceHandler::List));
  sub->Handle("GET", "/{id}/tables", Bind(h, &DataSourceHandler::ListTables));
  Router::Group admin = sub->With({g.ad});
  admin.Handle("POST", "/", Bind(h, &DataSourceHandler::Create));
  admin.Handle("POST", "/sqlite", Bind(h, &DataSourceHandler::CreateSQLite));
  admin.Handle("DELETE", "/{id}", Bind(h, &DataSourceHandler::Delete));
  admin.Handle("POST", "/{id}/sync", Bind(h, &DataSourceHandler::Sync));
  // Table creation, the SQL editor (with the SqlSnippetHandler's
  // /{id}/sql-snippets), the CSV and SQL imports, schema export and import
  // (TableHandler) and the /{id}/webhooks subtree plug in here.
  admin.Handle("GET", "/{id}/download", Bind(h, &DataSourceHandler::DownloadSQLite));
  return sub;
}

// The subtrees mounted inside the signed-in group: ra stands on each mount.
void SignedInSubtrees(Router::Group& in, const RouterDeps& d, const Marks& g) {
  // /remote (RemoteConnectionHandler) plugs in here.
  in.Mount("/datasources", DataSourceRoutes(d, g));
  // /views (ViewHandler, ad on the mount) plugs in here.
  in.Mount("/audit-log", AuditLogRoutes(d, g));
  // /attachment-files and /attachment-folders (attachments) plug in here.
  in.Mount("/groups", GroupRoutes(d, g));
  if (d.scripts != nullptr) in.Mount("/scripts-admin", ScriptAdminRoutes(*d.scripts, g));
  // /modules and /view-modules (plug-in modules) and /document-templates-admin
  // (documents) plug in here.
}

// Guards stand on each route: the table's permission decides, and unknown
// paths beside them get the plain 404.
std::shared_ptr<Router> TableRoutes(const RouterDeps& d, const Marks& g) {
  RecordHandler& r = d.records;
  auto sub = std::make_shared<Router>();
  sub->Handle("GET", "/{tableId}/records", Bind(r, &RecordHandler::Records), {g.pr});
  sub->Handle("GET", "/{tableId}/records/export", Bind(r, &RecordHandler::ExportRecordsCSV),
              {g.pr});
  sub->Handle("GET", "/{tableId}/records/{pk}", Bind(r, &RecordHandler::GetRecord), {g.pr});
  sub->Handle("POST", "/{tableId}/records", Bind(r, &RecordHandler::CreateRecord), {g.ra, g.tw});
  sub->Handle("PATCH", "/{tableId}/records/{pk}", Bind(r, &RecordHandler::UpdateRecord),
              {g.ra, g.tw});
  sub->Handle("DELETE", "/{tableId}/records/{pk}", Bind(r, &RecordHandler::DeleteRecord),
              {g.ra, g.tw});
  sub->Handle("POST", "/{tableId}/records/{pk}/links/{columnId}", Bind(r, &RecordHandler::AddLink),
              {g.ra, g.tw});
  sub->Handle("DELETE", "/{tableId}/records/{pk}/links/{columnId}/{targetId}",
              Bind(r, &RecordHandler::RemoveLink), {g.ra, g.tw});
  // The table, column, view-list and distinct-value routes (TableHandler,
  // ViewHandler) and the attachment routes plug in here.
  return sub;
}

std::shared_ptr<Router> APIRoutes(const RouterDeps& d, const Marks& g) {
  auto api = std::make_shared<Router>();
  PublicRoutes(*api, d, g);
  Router::Group in = api->With({g.ra});
  SignedInRoutes(in, d, g);
  SignedInSubtrees(in, d, g);
  api->Mount("/tables", TableRoutes(d, g));
  return api;
}

}  // namespace

http::Handler NewRouter(const RouterDeps& deps) {
  auto top = std::make_shared<Router>();
  http::Handler web = web::Handler();
  top->NotFound(NotFoundHandler(deps.headless, std::move(web)));
  top->Handle("GET", "/healthz", Healthz);

  const Marks marks{HeadlessGuard(deps.headless),
                    deps.limiter.Middleware(),
                    deps.guards.TryAuthenticate(),
                    deps.guards.RequireAuth(),
                    auth::RequireAdmin(),
                    deps.guards.RequireTablePermissionOrPublicRead("read"),
                    deps.guards.RequireTablePermission("write")};
  top->Mount("/api/v1", APIRoutes(deps, marks));
  return [top](http::Request& req, http::ResponseWriter& w) { top->Serve(req, w); };
}

}  // namespace oxvane::api
