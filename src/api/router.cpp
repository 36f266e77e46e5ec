#include "api/router.h"

#include <memory>
#include <string>
#include <utility>

#include "api/handlers/route.h"
#include "api/own_handlers.h"
#include "lib/router/router.h"
#include "web/handler.h"

namespace oxvane::api {
namespace {

using handlers::AuditLogHandler;
using handlers::DataSourceHandler;
using handlers::GroupHandler;
using handlers::ProjectSettingsHandler;
using handlers::RecordHandler;
using handlers::RemoteConnectionHandler;
using handlers::Route;
using handlers::SecuritySettingsHandler;
using handlers::SessionHandler;
using handlers::SetupHandler;
using handlers::SystemHandler;
using handlers::UserAdminHandler;
using handlers::WebhookHandler;
using router::Router;

// The record routes still write their own answers; they take the Status
// shape of handlers::Route when their handler does.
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
  api.Handle("POST", "/auth/login", Route(d.session, &SessionHandler::Login), {g.hg, g.rl});
  api.Handle("GET", "/auth/setup-status", Route(d.setup, &SetupHandler::SetupStatus), {g.hg});
  api.Handle("POST", "/auth/setup", Route(d.setup, &SetupHandler::Setup), {g.hg, g.rl});
  api.Handle("GET", "/version", VersionHandler(d.settings, std::string(d.version)), {g.ta});
  api.Handle("GET", "/auth/password-policy",
             Route(d.security_settings, &SecuritySettingsHandler::PasswordPolicy));
  api.Handle("GET", "/project-settings",
             Route(d.project_settings, &ProjectSettingsHandler::GetProjectSettings));
  // Any method of /scripts/* (script Registry) and /endpoint-modules/*
  // (EndpointModuleHandler), behind ta, plugs in here.
}

// The signed-in group: ra stands on each route, not on unknown paths beside them.
void SignedInRoutes(Router::Group& in, const RouterDeps& d, const Marks& g) {
  SessionHandler& session = d.session;
  in.Handle("POST", "/auth/logout", Route(session, &SessionHandler::Logout), {g.hg});
  in.Handle("GET", "/auth/me", Route(session, &SessionHandler::Me));
  in.Handle("GET", "/auth/tokens", Route(session, &SessionHandler::ListTokens));
  in.Handle("POST", "/auth/tokens", Route(session, &SessionHandler::CreateToken));
  in.Handle("DELETE", "/auth/tokens/{id}", Route(session, &SessionHandler::DeleteToken));
  UserAdminHandler& users = d.users;
  in.Handle("GET", "/auth/users", Route(users, &UserAdminHandler::ListUsers), {g.ad});
  in.Handle("POST", "/auth/users", Route(users, &UserAdminHandler::CreateUser), {g.ad});
  // The handler itself admits the user concerned or an administrator.
  in.Handle("PATCH", "/auth/users/{id}", Route(users, &UserAdminHandler::UpdateUser));
  in.Handle("DELETE", "/auth/users/{id}", Route(users, &UserAdminHandler::DeleteUser), {g.ad});
  in.Handle("POST", "/auth/users/{id}/password", Route(users, &UserAdminHandler::ChangePassword));
  in.Handle("GET", "/auth/users/{id}/groups", Route(users, &UserAdminHandler::ListUserGroups),
            {g.ad});
  in.Handle("GET", "/auth/users/{id}/table-permissions",
            Route(users, &UserAdminHandler::ListTablePermissions), {g.ad});
  in.Handle("PUT", "/auth/users/{id}/table-permissions",
            Route(users, &UserAdminHandler::SetTablePermissions), {g.ad});
  in.Handle("PUT", "/project-settings",
            Route(d.project_settings, &ProjectSettingsHandler::UpdateProjectSettings), {g.ad});
  in.Handle("GET", "/security-settings", Route(d.security_settings, &SecuritySettingsHandler::Get),
            {g.ad});
  in.Handle("PUT", "/security-settings",
            Route(d.security_settings, &SecuritySettingsHandler::Update), {g.ad});
  in.Handle("GET", "/system", Route(d.system, &SystemHandler::Get), {g.ad});
  in.Handle("PUT", "/system", Route(d.system, &SystemHandler::Update), {g.ad});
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
  sub->Handle("GET", "/", Route(d.audit_log, &AuditLogHandler::List));
  return sub;
}

std::shared_ptr<Router> GroupRoutes(const RouterDeps& d, const Marks& g) {
  GroupHandler& h = d.groups;
  auto sub = AdminSubtree(g);
  sub->Handle("GET", "/", Route(h, &GroupHandler::ListGroups));
  sub->Handle("POST", "/", Route(h, &GroupHandler::CreateGroup));
  sub->Handle("PATCH", "/{id}", Route(h, &GroupHandler::UpdateGroup));
  sub->Handle("DELETE", "/{id}", Route(h, &GroupHandler::DeleteGroup));
  sub->Handle("GET", "/{id}/members", Route(h, &GroupHandler::ListMembers));
  sub->Handle("PUT", "/{id}/members", Route(h, &GroupHandler::SetMembers));
  sub->Handle("GET", "/{id}/table-permissions", Route(h, &GroupHandler::ListGroupTablePermissions));
  sub->Handle("PUT", "/{id}/table-permissions", Route(h, &GroupHandler::SetGroupTablePermissions));
  return sub;
}

// ad stands on a group of routes here, not on the mount: a signed-in caller who
// is no administrator gets 404 for an unknown path.
std::shared_ptr<Router> DataSourceRoutes(const RouterDeps& d, const Marks& g) {
  DataSourceHandler& h = d.data_sources;
  auto sub = std::make_shared<Router>();
  sub->Handle("GET", "/", Route(h, &DataSourceHandler::List));
  sub->Handle("GET", "/{id}/tables", Route(h, &DataSourceHandler::ListTables));
  Router::Group admin = sub->With({g.ad});
  admin.Handle("POST", "/", Route(h, &DataSourceHandler::Create));
  admin.Handle("POST", "/sqlite", Route(h, &DataSourceHandler::CreateSQLite));
  admin.Handle("DELETE", "/{id}", Route(h, &DataSourceHandler::Delete));
  admin.Handle("POST", "/{id}/sync", Route(h, &DataSourceHandler::Sync));
  // Table creation, the SQL editor (with the SqlSnippetHandler's
  // /{id}/sql-snippets), the CSV and SQL imports, schema export and import
  // (TableHandler) plug in here.
  WebhookHandler& hooks = d.webhooks;
  admin.Handle("GET", "/{id}/webhooks", Route(hooks, &WebhookHandler::ListWebhooks));
  admin.Handle("POST", "/{id}/webhooks", Route(hooks, &WebhookHandler::CreateWebhook));
  admin.Handle("PATCH", "/{id}/webhooks/{webhookId}", Route(hooks, &WebhookHandler::UpdateWebhook));
  admin.Handle("DELETE", "/{id}/webhooks/{webhookId}",
               Route(hooks, &WebhookHandler::DeleteWebhook));
  admin.Handle("GET", "/{id}/download", Route(h, &DataSourceHandler::DownloadSQLite));
  return sub;
}

// Any signed-in user may ask which connection is active (the answer is null
// for all but session administrators); everything else needs ad.
std::shared_ptr<Router> RemoteRoutes(RemoteConnectionHandler& h, const Marks& g) {
  auto sub = std::make_shared<Router>();
  sub->Handle("GET", "/active", Route(h, &RemoteConnectionHandler::Active));
  Router::Group admin = sub->With({g.ad});
  admin.Handle("GET", "/connections", Route(h, &RemoteConnectionHandler::List));
  admin.Handle("POST", "/connections", Route(h, &RemoteConnectionHandler::Create));
  admin.Handle("PATCH", "/connections/{id}", Route(h, &RemoteConnectionHandler::Update));
  admin.Handle("DELETE", "/connections/{id}", Route(h, &RemoteConnectionHandler::Delete));
  admin.Handle("GET", "/connections/{id}/status", Route(h, &RemoteConnectionHandler::CheckStatus));
  admin.Handle("POST", "/select", Route(h, &RemoteConnectionHandler::Select));
  return sub;
}

// The subtrees mounted inside the signed-in group: ra stands on each mount.
void SignedInSubtrees(Router::Group& in, const RouterDeps& d, const Marks& g) {
  if (d.remote != nullptr) in.Mount("/remote", RemoteRoutes(*d.remote, g));
  in.Mount("/datasources", DataSourceRoutes(d, g));
  // /views (ViewHandler, ad on the mount) plugs in here.
  in.Mount("/audit-log", AuditLogRoutes(d, g));
  // /attachment-files and /attachment-folders (attachments) plug in here.
  in.Mount("/groups", GroupRoutes(d, g));
  // /modules and /view-modules (plug-in modules), /scripts-admin (scripts) and
  // /document-templates-admin (documents) plug in here.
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
