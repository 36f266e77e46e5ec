/*
 * Builds the server's route table as a tree of routers and returns it as one handler. NewRouter
 * makes the guards once, then the functions above it register the routes family by family, each
 * binding a borrowed handler object's method through Route. A request goes from the top router
 * into /api/v1, from there straight to a route or into a mounted subtree, and passes the guards of
 * each level before its handler method runs. Access therefore depends on where a route is
 * registered as much as on its own guard list. Nothing is registered after NewRouter returns.
 */
#include "api/router.h"

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "api/builtin_routes.h"
#include "api/route.h"
#include "lib/router/router.h"
#include "metastore/permission_level.h"
#include "web/handler.h"
#include "wire/errors.h"

namespace oxvane::api {
namespace {

using handlers::AttachmentBrowserHandler;
using handlers::AttachmentFolderHandler;
using handlers::AttachmentHandler;
using handlers::AuditLogHandler;
using handlers::ColumnHandler;
using handlers::ComputedColumnHandler;
using handlers::CsvImportHandler;
using handlers::CustomEndpointHandler;
using handlers::DataSourceHandler;
using handlers::DocumentTemplateHandler;
using handlers::EndpointModuleHandler;
using handlers::GroupHandler;
using handlers::LinksColumnHandler;
using handlers::ModuleHandler;
using handlers::ProjectSettingsHandler;
using handlers::RecordExportHandler;
using handlers::RecordHandler;
using handlers::RecordLinkHandler;
using handlers::RecordWriteHandler;
using handlers::RemoteConnectionHandler;
using handlers::Route;
using handlers::SchemaTransferHandler;
using handlers::ScriptHandler;
using handlers::SecuritySettingsHandler;
using handlers::SessionHandler;
using handlers::SetupHandler;
using handlers::SqlEditorHandler;
using handlers::SqlImportHandler;
using handlers::SQLiteFileHandler;
using handlers::SqlSnippetHandler;
using handlers::SystemHandler;
using handlers::TableHandler;
using handlers::TableImportHandler;
using handlers::UserAdminHandler;
using handlers::ViewHandler;
using handlers::ViewModuleHandler;
using handlers::WebhookHandler;
using router::Router;

// The guards of the route table, built once and shared by every route.
struct Marks {
  http::Middleware hg;  // headless guard
  http::Middleware rl;  // login rate limiter
  http::Middleware pw;  // the same limiter, counting wrong current passwords
  http::Middleware ta;  // attach the caller when a credential resolves
  http::Middleware ra;  // signed-in caller required
  http::Middleware ad;  // administrator required (after ra)
  http::Middleware tr;  // read permission on {tableId}, or an anonymous GET of a public table
  http::Middleware tw;  // write permission on {tableId} (after ra)
};

// Routes registered directly on the API router, open to anyone.
void PublicRoutes(Router& api, const RouterDeps& d, const Marks& g) {
  // Guards run in list order, so a request that the headless guard answers itself does not get as
  // far as the limiter. Route keeps a reference to the handler object that d.session refers to,
  // not to the RouterDeps struct.
  api.Handle("POST", "/auth/login", Route(d.session, &SessionHandler::Login), {g.hg, g.rl});
  api.Handle("GET", "/auth/setup-status", Route(d.setup, &SetupHandler::SetupStatus), {g.hg});
  api.Handle("POST", "/auth/setup", Route(d.setup, &SetupHandler::Setup), {g.hg, g.rl});
  // The version is a string_view in RouterDeps, so it is copied into a string that the handler can
  // own. Under ta an anonymous request still gets an answer; the guard merely adds the caller when
  // there is one.
  api.Handle("GET", "/version", VersionHandler(d.settings, std::string(d.version)), {g.ta});
  // No guard at all: both this policy and the project settings below can be read before anyone has
  // signed in. Changing them goes through the PUT routes in SignedInRoutes, which require an
  // administrator.
  api.Handle("GET", "/auth/password-policy",
             Route(d.security_settings, &SecuritySettingsHandler::PasswordPolicy));
  api.Handle("GET", "/project-settings",
             Route(d.project_settings, &ProjectSettingsHandler::GetProjectSettings));
  // The pointer is dereferenced only inside the check, since Route needs a reference that is valid
  // for the life of the router. The same pattern guards each optional handler below.
  if (d.custom_endpoints != nullptr) {
    // Every method and every path below /scripts/ goes to the one Dispatch method, which has to
    // tell the endpoints apart itself. Because ta turns nobody away, anonymous requests arrive
    // there too, and any demand for a signed-in caller has to be made behind this route.
    api.HandleAny("/scripts/*", Route(*d.custom_endpoints, &CustomEndpointHandler::Dispatch),
                  {g.ta});
  }
  if (d.endpoint_modules != nullptr) {
    api.HandleAny("/endpoint-modules/*",
                  Route(*d.endpoint_modules, &EndpointModuleHandler::Dispatch), {g.ta});
  }
}

// The signed-in group: ra stands on each route, not on unknown paths beside them.
void SignedInRoutes(Router::Group& in, const RouterDeps& d, const Marks& g) {
  SessionHandler& session = d.session;
  // The group's ra comes first and hg second, so an anonymous logout gets 401 before the headless
  // guard is asked.
  in.Handle("POST", "/auth/logout", Route(session, &SessionHandler::Logout), {g.hg});
  in.Handle("GET", "/auth/me", Route(session, &SessionHandler::Me));
  // The token routes stop at ra, and the path carries a token id but no user id. Whose token {id}
  // may name is thus not settled by any guard and is left to the handler.
  in.Handle("GET", "/auth/tokens", Route(session, &SessionHandler::ListTokens));
  in.Handle("POST", "/auth/tokens", Route(session, &SessionHandler::CreateToken));
  in.Handle("DELETE", "/auth/tokens/{id}", Route(session, &SessionHandler::DeleteToken));
  UserAdminHandler& users = d.users;
  // The group brings only ra, so each administrator route here has to name ad itself. A route
  // added without {g.ad} is open to every signed-in caller.
  in.Handle("GET", "/auth/users", Route(users, &UserAdminHandler::ListUsers), {g.ad});
  in.Handle("POST", "/auth/users", Route(users, &UserAdminHandler::CreateUser), {g.ad});
  // The handler itself admits the user concerned or an administrator.
  in.Handle("PATCH", "/auth/users/{id}", Route(users, &UserAdminHandler::UpdateUser));
  in.Handle("DELETE", "/auth/users/{id}", Route(users, &UserAdminHandler::DeleteUser), {g.ad});
  // A wrong current password is a guess like a failed sign-in and counts with them.
  in.Handle("POST", "/auth/users/{id}/password", Route(users, &UserAdminHandler::ChangePassword),
            {g.pw});
  in.Handle("GET", "/auth/users/{id}/groups", Route(users, &UserAdminHandler::ListUserGroups),
            {g.ad});
  in.Handle("GET", "/auth/users/{id}/table-permissions",
            Route(users, &UserAdminHandler::ListTablePermissions), {g.ad});
  in.Handle("PUT", "/auth/users/{id}/table-permissions",
            Route(users, &UserAdminHandler::SetTablePermissions), {g.ad});
  // Shares its path with the unguarded GET in PublicRoutes. The two are separate registrations
  // told apart by method, so the guards here do not touch the reading side.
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
  // Shared ownership lets the builder function return the subtree and the parent router keep it
  // after the mount.
  auto sub = std::make_shared<Router>();
  // This relies on the subtree being mounted in the signed-in group, whose ra must run before ad.
  // For GET /api/v1/groups/x/nosuch, an anonymous caller gets 401 from ra, a signed-in caller
  // without administrator rights is refused by ad, and only an administrator learns that the path
  // does not exist.
  sub->Use(g.ad);
  return sub;
}

// Patterns in a subtree are relative to its mount point: "/" here is served as /api/v1/audit-log.
std::shared_ptr<Router> AuditLogRoutes(const RouterDeps& d, const Marks& g) {
  auto sub = AdminSubtree(g);
  sub->Handle("GET", "/", Route(d.audit_log, &AuditLogHandler::List));
  return sub;
}

// Takes the handler by reference, so the caller must have checked d.scripts for null. No two
// patterns with the same method have the same shape: PATCH /{id} is one segment long, PATCH
// /endpoints/{id} and /hooks/{id} are two. Adding a PATCH or DELETE on a single literal segment
// would make it compete with /{id}.
std::shared_ptr<Router> ScriptAdminRoutes(ScriptHandler& h, const Marks& g) {
  auto sub = AdminSubtree(g);
  sub->Handle("GET", "/", Route(h, &ScriptHandler::ListScripts));
  sub->Handle("POST", "/", Route(h, &ScriptHandler::CreateScript));
  sub->Handle("POST", "/run", Route(h, &ScriptHandler::RunScript));
  sub->Handle("GET", "/endpoints", Route(h, &ScriptHandler::ListEndpoints));
  sub->Handle("POST", "/endpoints", Route(h, &ScriptHandler::CreateEndpoint));
  sub->Handle("PATCH", "/endpoints/{id}", Route(h, &ScriptHandler::UpdateEndpoint));
  sub->Handle("DELETE", "/endpoints/{id}", Route(h, &ScriptHandler::DeleteEndpoint));
  sub->Handle("GET", "/hooks", Route(h, &ScriptHandler::ListHookBindings));
  sub->Handle("POST", "/hooks", Route(h, &ScriptHandler::CreateHookBinding));
  sub->Handle("PATCH", "/hooks/{id}", Route(h, &ScriptHandler::UpdateHookBinding));
  sub->Handle("DELETE", "/hooks/{id}", Route(h, &ScriptHandler::DeleteHookBinding));
  sub->Handle("PATCH", "/{id}", Route(h, &ScriptHandler::UpdateScript));
  sub->Handle("DELETE", "/{id}", Route(h, &ScriptHandler::DeleteScript));
  return sub;
}

// Membership and table permissions of a group are replaced through PUT on the group's own path, so
// AdminSubtree covers them without a guard on each route. The matching routes for a single user
// live in SignedInRoutes and name ad one by one.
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
  // These two routes have no guard beyond the ra of the mount, so any signed-in caller reaches
  // them. They are registered on sub directly to stay outside the administrator group that
  // follows.
  sub->Handle("GET", "/", Route(h, &DataSourceHandler::List));
  sub->Handle("GET", "/{id}/tables", Route(h, &DataSourceHandler::ListTables));
  // The group is only a way to register: its routes land in sub with ad put in front, which is why
  // returning sub is enough. A route that changes a data source belongs on admin, not on sub.
  Router::Group admin = sub->With({g.ad});
  admin.Handle("POST", "/", Route(h, &DataSourceHandler::Create));
  admin.Handle("POST", "/sqlite", Route(d.sqlite_files, &SQLiteFileHandler::CreateSQLite));
  admin.Handle("DELETE", "/{id}", Route(h, &DataSourceHandler::Delete));
  admin.Handle("POST", "/{id}/sync", Route(h, &DataSourceHandler::Sync));
  admin.Handle("POST", "/{id}/tables", Route(h, &DataSourceHandler::CreateTable));
  // Without the schema transfer handler just these two routes are missing; the rest of
  // /datasources is unaffected.
  if (d.schema_transfer != nullptr) {
    SchemaTransferHandler& st = *d.schema_transfer;
    admin.Handle("GET", "/{id}/export-schema", Route(st, &SchemaTransferHandler::ExportSchema));
    admin.Handle("POST", "/{id}/import-schema", Route(st, &SchemaTransferHandler::ImportSchema));
  }
  // The guards here check the administrator role only. Unlike the routes under /tables, there is
  // no {tableId} in the path from which a table permission could be looked up.
  admin.Handle("POST", "/{id}/sql", Route(d.sql_editor, &SqlEditorHandler::ExecuteSQL));
  SqlSnippetHandler& snippets = d.sql_snippets;
  admin.Handle("GET", "/{id}/sql-snippets", Route(snippets, &SqlSnippetHandler::ListSnippets));
  admin.Handle("POST", "/{id}/sql-snippets", Route(snippets, &SqlSnippetHandler::CreateSnippet));
  admin.Handle("PATCH", "/{id}/sql-snippets/{snippetId}",
               Route(snippets, &SqlSnippetHandler::UpdateSnippet));
  admin.Handle("DELETE", "/{id}/sql-snippets/{snippetId}",
               Route(snippets, &SqlSnippetHandler::DeleteSnippet));
  SqlImportHandler& sql_import = d.sql_import;
  // Preview and commit are independent requests, each passing the guards anew; the route table
  // does not enforce that a preview came first.
  admin.Handle("POST", "/{id}/sql-import/preview",
               Route(sql_import, &SqlImportHandler::PreviewSQLImport));
  admin.Handle("POST", "/{id}/sql-import", Route(sql_import, &SqlImportHandler::CommitSQLImport));
  CsvImportHandler& csv_import = d.csv_import;
  admin.Handle("POST", "/{id}/csv-import/preview",
               Route(csv_import, &CsvImportHandler::PreviewCSVImport));
  admin.Handle("POST", "/{id}/csv-import/tables",
               Route(csv_import, &CsvImportHandler::CreateTableFromCSV));
  WebhookHandler& hooks = d.webhooks;
  admin.Handle("GET", "/{id}/webhooks", Route(hooks, &WebhookHandler::ListWebhooks));
  admin.Handle("POST", "/{id}/webhooks", Route(hooks, &WebhookHandler::CreateWebhook));
  admin.Handle("PATCH", "/{id}/webhooks/{webhookId}", Route(hooks, &WebhookHandler::UpdateWebhook));
  admin.Handle("DELETE", "/{id}/webhooks/{webhookId}",
               Route(hooks, &WebhookHandler::DeleteWebhook));
  admin.Handle("GET", "/{id}/download", Route(d.sqlite_files, &SQLiteFileHandler::DownloadSQLite));
  return sub;
}

// A cell's files: changes need write permission on the table, serving read
// permission (or an anonymous GET of a public table); a new attachment column
// an administrator.
void AttachmentRoutes(Router& sub, AttachmentHandler& h, const Marks& g) {
  // /tables is mounted without ra, so the route has to list it, and ahead of ad, which needs the
  // caller that ra attaches.
  sub.Handle("POST", "/{tableId}/columns/attachment",
             Route(h, &AttachmentHandler::AddAttachmentColumn), {g.ra, g.ad});
  // Common prefix of the routes for one cell. The "/link" and "/{fileId}" suffixes have the same
  // depth but do not collide, because link is registered for POST alone and {fileId} for DELETE
  // and GET.
  const std::string cell = "/{tableId}/records/{pk}/attachments/{columnId}";
  sub.Handle("POST", cell, Route(h, &AttachmentHandler::UploadAttachment), {g.ra, g.tw});
  sub.Handle("POST", cell + "/link", Route(h, &AttachmentHandler::LinkAttachment), {g.ra, g.tw});
  sub.Handle("DELETE", cell + "/{fileId}", Route(h, &AttachmentHandler::DeleteAttachment),
             {g.ra, g.tw});
  // Serving carries tr without ra: with ra in front, the anonymous GET of a public table that tr
  // admits would already have been answered with 401.
  sub.Handle("GET", cell + "/{fileId}", Route(h, &AttachmentHandler::ServeAttachment), {g.tr});
  sub.Handle("GET", cell + "/{fileId}/thumbnail",
             Route(h, &AttachmentHandler::ServeAttachmentThumbnail), {g.tr});
}

// Guards stand on each route, none on the mount: the read routes admit
// anonymous callers for public tables, record writes need the table's write
// permission, structure changes an administrator; unknown paths beside them
// get the plain 404.
std::shared_ptr<Router> TableRoutes(const RouterDeps& d, const Marks& g) {
  TableHandler& t = d.tables;
  ColumnHandler& c = d.columns;
  ComputedColumnHandler& cc = d.computed_columns;
  ViewHandler& v = d.views;
  auto sub = std::make_shared<Router>();
  // Reads open to anonymous callers of public tables. Each pattern in this group must contain
  // {tableId}, because tr decides by that parameter.
  Router::Group read = sub->With({g.tr});
  read.Handle("GET", "/{tableId}", Route(t, &TableHandler::Get));
  read.Handle("GET", "/{tableId}/schema", Route(t, &TableHandler::GetSchema));
  read.Handle("GET", "/{tableId}/columns/{columnId}/distinct-values",
              Route(t, &TableHandler::DistinctColumnValues));
  read.Handle("GET", "/{tableId}/views", Route(v, &ViewHandler::List));
  // Both guards are spelled out because nothing above this subtree supplies ra. The order counts:
  // ad judges the caller that ra has attached.
  Router::Group admin = sub->With({g.ra, g.ad});
  admin.Handle("PUT", "/{tableId}/public-read", Route(t, &TableHandler::SetPublicRead));
  admin.Handle("PUT", "/{tableId}/display-column", Route(t, &TableHandler::SetDisplayColumn));
  admin.Handle("PUT", "/{tableId}/column-order", Route(t, &TableHandler::SetColumnOrder));
  admin.Handle("PUT", "/{tableId}/columns/{columnId}/display-name",
               Route(t, &TableHandler::SetColumnDisplayName));
  admin.Handle("PUT", "/{tableId}/columns/{columnId}/format",
               Route(c, &ColumnHandler::SetColumnFormat));
  admin.Handle("PUT", "/{tableId}/columns/{columnId}/ui-type",
               Route(c, &ColumnHandler::SetColumnUIType));
  admin.Handle("POST", "/{tableId}/columns", Route(c, &ColumnHandler::AddColumn));
  admin.Handle("POST", "/{tableId}/columns/foreign-key",
               Route(c, &ColumnHandler::AddForeignKeyColumn));
  admin.Handle("DELETE", "/{tableId}/columns/{columnId}", Route(c, &ColumnHandler::DropColumn));
  // Registers two routes for each kind, eight in all. For "lookup" these are POST
  // /{tableId}/columns/lookup, bound to AddLookupColumn, and PUT
  // /{tableId}/columns/{columnId}/lookup, bound to UpdateLookupColumn. The braced list compiles
  // only while all four tuples have one type, so the eight methods must share a signature; one
  // that takes the caller while the others do not has to be registered outside the loop.
  for (auto [kind, add, update] :
       {std::tuple{"formula", &ComputedColumnHandler::AddFormulaColumn,
                   &ComputedColumnHandler::UpdateFormulaColumn},
        std::tuple{"lookup", &ComputedColumnHandler::AddLookupColumn,
                   &ComputedColumnHandler::UpdateLookupColumn},
        std::tuple{"rollup", &ComputedColumnHandler::AddRollupColumn,
                   &ComputedColumnHandler::UpdateRollupColumn},
        std::tuple{"child-records", &ComputedColumnHandler::AddChildRecordsColumn,
                   &ComputedColumnHandler::UpdateChildRecordsColumn}}) {
    // kind is a plain C string, so the literal is made a std::string first; two character pointers
    // cannot be joined with +.
    admin.Handle("POST", std::string("/{tableId}/columns/") + kind, Route(cc, add));
    admin.Handle("PUT", std::string("/{tableId}/columns/{columnId}/") + kind, Route(cc, update));
  }
  // The table guard attaches the caller's read access, which the preview's
  // lookups and rollups read their source tables through.
  admin.Handle("POST", "/{tableId}/columns/formula/preview",
               Route(cc, &ComputedColumnHandler::PreviewFormula), {g.tr});
  admin.Handle("POST", "/{tableId}/columns/links",
               Route(d.links_columns, &LinksColumnHandler::AddLinksColumn));
  admin.Handle("POST", "/{tableId}/columns/auto-number",
               Route(c, &ColumnHandler::AddAutoNumberColumn));
  admin.Handle("POST", "/{tableId}/csv-import",
               Route(d.table_import, &TableImportHandler::ImportCSVIntoTable));
  // Creating a view needs the table in the path, whereas changing or deleting one is addressed by
  // view id alone and is mounted separately under /views.
  admin.Handle("POST", "/{tableId}/views", Route(v, &ViewHandler::Create));
  RecordHandler& r = d.records;
  sub->Handle("GET", "/{tableId}/records", Route(r, &RecordHandler::Records), {g.tr});
  // The path /records/export also fits the /records/{pk} pattern registered next, so the export
  // depends on the literal segment winning over the parameter.
  sub->Handle("GET", "/{tableId}/records/export",
              Route(d.record_exports, &RecordExportHandler::ExportRecordsCSV), {g.tr});
  sub->Handle("GET", "/{tableId}/records/{pk}", Route(r, &RecordHandler::GetRecord), {g.tr});
  RecordWriteHandler& rw = d.record_writes;
  // Record writes pair ra with tw, not ad: a caller who is no administrator can write with
  // permission on the table. ra must come first, as tw looks up the permission of the caller it
  // attached.
  sub->Handle("POST", "/{tableId}/records", Route(rw, &RecordWriteHandler::CreateRecord),
              {g.ra, g.tw});
  sub->Handle("PATCH", "/{tableId}/records/{pk}", Route(rw, &RecordWriteHandler::UpdateRecord),
              {g.ra, g.tw});
  sub->Handle("DELETE", "/{tableId}/records/{pk}", Route(rw, &RecordWriteHandler::DeleteRecord),
              {g.ra, g.tw});
  RecordLinkHandler& l = d.record_links;
  // Adding or removing a link counts as a write to the record in the path, so tw checks {tableId},
  // the table that record belongs to.
  sub->Handle("POST", "/{tableId}/records/{pk}/links/{columnId}",
              Route(l, &RecordLinkHandler::AddLink), {g.ra, g.tw});
  sub->Handle("DELETE", "/{tableId}/records/{pk}/links/{columnId}/{targetId}",
              Route(l, &RecordLinkHandler::RemoveLink), {g.ra, g.tw});
  // The attachment routes join this same router and are not a mount of their own, because their
  // paths begin with /{tableId} like the others here.
  if (d.attachments != nullptr) AttachmentRoutes(*sub, *d.attachments, g);
  return sub;
}

// The file library: any signed-in caller reads (what they may see), an
// administrator uploads, deletes and files into folders.
std::shared_ptr<Router> AttachmentFileRoutes(AttachmentBrowserHandler& h,
                                             AttachmentFolderHandler* folders, const Marks& g) {
  auto sub = std::make_shared<Router>();
  // The reading routes rely on the ra of the mount alone. Which files a given caller may see is
  // not decided by a guard, so the handler methods have to apply that limit.
  sub->Handle("GET", "/", Route(h, &AttachmentBrowserHandler::List));
  sub->Handle("GET", "/{fileId}", Route(h, &AttachmentBrowserHandler::ServeFile));
  sub->Handle("GET", "/{fileId}/thumbnail",
              Route(h, &AttachmentBrowserHandler::ServeFileThumbnail));
  Router::Group admin = sub->With({g.ad});
  admin.Handle("POST", "/", Route(h, &AttachmentBrowserHandler::Upload));
  admin.Handle("DELETE", "/{fileId}", Route(h, &AttachmentBrowserHandler::Delete));
  // The folder handler may be absent while the file library is present; then only the filing route
  // is left out.
  if (folders != nullptr) {
    admin.Handle("PATCH", "/{fileId}/folder",
                 Route(*folders, &AttachmentFolderHandler::AssignFile));
  }
  return sub;
}

// Managing folders is for administrators throughout, listing included, so the guard stands on the
// whole subtree. Filing a file into a folder is registered with the files instead.
std::shared_ptr<Router> AttachmentFolderRoutes(AttachmentFolderHandler& h, const Marks& g) {
  auto sub = AdminSubtree(g);
  sub->Handle("GET", "/", Route(h, &AttachmentFolderHandler::List));
  sub->Handle("POST", "/", Route(h, &AttachmentFolderHandler::Create));
  sub->Handle("PATCH", "/{id}", Route(h, &AttachmentFolderHandler::Rename));
  sub->Handle("DELETE", "/{id}", Route(h, &AttachmentFolderHandler::Delete));
  return sub;
}

// Takes no Marks because it adds no guard: the mount's ra is the whole requirement, for the list
// and for the asset files alike. The wildcard lets one route serve assets at any depth below
// /frontend/.
std::shared_ptr<Router> ModuleRoutes(ModuleHandler& h) {
  auto sub = std::make_shared<Router>();
  sub->Handle("GET", "/", Route(h, &ModuleHandler::List));
  sub->Handle("GET", "/{id}/frontend/*", Route(h, &ModuleHandler::ServeFrontendAsset));
  return sub;
}

// These paths name no table, so the table guards, which work from {tableId}, cannot be used here;
// the administrator check covers both changes.
std::shared_ptr<Router> ViewRoutes(const RouterDeps& d, const Marks& g) {
  ViewHandler& v = d.views;
  auto sub = AdminSubtree(g);
  sub->Handle("PATCH", "/{viewId}", Route(v, &ViewHandler::Update));
  sub->Handle("DELETE", "/{viewId}", Route(v, &ViewHandler::Delete));
  return sub;
}

std::shared_ptr<Router> ViewModuleRoutes(ViewModuleHandler& h) {
  auto sub = std::make_shared<Router>();
  sub->Handle("GET", "/", Route(h, &ViewModuleHandler::List));
  sub->Handle("GET", "/kit.js", Route(h, &ViewModuleHandler::ServeKit));
  sub->Handle("GET", "/{id}/frontend/*", Route(h, &ViewModuleHandler::ServeFrontendAsset));
  return sub;
}

// Any signed-in user may ask which connection is active (the answer is null
// for all but session administrators); everything else needs ad.
std::shared_ptr<Router> RemoteRoutes(RemoteConnectionHandler& h, const Marks& g) {
  auto sub = std::make_shared<Router>();
  // Stays on sub so that ad does not apply. Every caller who passes ra reaches Active, which
  // therefore has to choose between the connection and null itself.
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

// Generating a document sits in the same subtree as editing the templates, so it needs an
// administrator as well.
std::shared_ptr<Router> DocumentTemplateRoutes(DocumentTemplateHandler& h, const Marks& g) {
  auto sub = AdminSubtree(g);
  sub->Handle("GET", "/", Route(h, &DocumentTemplateHandler::List));
  sub->Handle("POST", "/", Route(h, &DocumentTemplateHandler::Create));
  sub->Handle("GET", "/{id}", Route(h, &DocumentTemplateHandler::Get));
  sub->Handle("PATCH", "/{id}", Route(h, &DocumentTemplateHandler::Update));
  sub->Handle("DELETE", "/{id}", Route(h, &DocumentTemplateHandler::Delete));
  sub->Handle("POST", "/{id}/generate", Route(h, &DocumentTemplateHandler::Generate));
  return sub;
}

// The subtrees mounted inside the signed-in group: ra stands on each mount.
void SignedInSubtrees(Router::Group& in, const RouterDeps& d, const Marks& g) {
  // When the handler is null the whole mount is missing, and its ra with it: an anonymous request
  // below /remote then gets the not-found answer, not 401.
  if (d.remote != nullptr) in.Mount("/remote", RemoteRoutes(*d.remote, g));
  in.Mount("/datasources", DataSourceRoutes(d, g));
  in.Mount("/views", ViewRoutes(d, g));
  in.Mount("/audit-log", AuditLogRoutes(d, g));
  if (d.attachment_files != nullptr) {
    in.Mount("/attachment-files",
             AttachmentFileRoutes(*d.attachment_files, d.attachment_folders, g));
  }
  // Checked apart from attachment_files: either handler can be present without the other.
  if (d.attachment_folders != nullptr) {
    in.Mount("/attachment-folders", AttachmentFolderRoutes(*d.attachment_folders, g));
  }
  in.Mount("/groups", GroupRoutes(d, g));
  if (d.scripts != nullptr) in.Mount("/scripts-admin", ScriptAdminRoutes(*d.scripts, g));
  if (d.modules != nullptr) in.Mount("/modules", ModuleRoutes(*d.modules));
  if (d.view_modules != nullptr) in.Mount("/view-modules", ViewModuleRoutes(*d.view_modules));
  if (d.document_templates != nullptr) {
    in.Mount("/document-templates-admin", DocumentTemplateRoutes(*d.document_templates, g));
  }
}

std::shared_ptr<Router> APIRoutes(const RouterDeps& d, const Marks& g) {
  auto api = std::make_shared<Router>();
  PublicRoutes(*api, d, g);
  // Routes and mounts added through this group end up in api with ra in front of them. For a route
  // ra runs only once the route has matched; for a mount it runs for everything entering the
  // subtree.
  Router::Group in = api->With({g.ra});
  SignedInRoutes(in, d, g);
  SignedInSubtrees(in, d, g);
  // Mounted on api and not on the signed-in group, since ra in front of the mount would turn away
  // the anonymous reads of public tables that tr admits.
  api->Mount("/tables", TableRoutes(d, g));
  return api;
}

}  // namespace

http::Handler NewRouter(const RouterDeps& deps, std::vector<std::string>* routes) {
  auto top = std::make_shared<Router>();
  http::Handler web = web::Handler();
  // Set on the top router so that paths outside the API reach the web interface or the headless
  // notice. A null deps.headless is allowed and means never headless.
  top->NotFound(NotFoundHandler(deps.headless, std::move(web)));
  // Sits beside the API mount and carries no guard, so a health probe needs no credential.
  top->Handle("GET", "/healthz", Healthz);

  // The values fill Marks by position and all have the same type, so two swapped entries would
  // compile and put the wrong guard on many routes; keep this order in step with the fields. pw is
  // given the status of wire::kInvalidCredentials, by which it recognises the answer to a wrong
  // current password.
  const Marks marks{
      HeadlessGuard(deps.headless),
      deps.limiter.Middleware(),
      deps.limiter.GuessMiddleware(wire::kInvalidCredentials.status()),
      deps.guards.TryAuthenticate(),
      deps.guards.RequireAuth(),
      auth::RequireAdmin(),
      deps.guards.RequireTablePermissionOrPublicRead(metastore::PermissionLevel::kRead),
      deps.guards.RequireTablePermission(metastore::PermissionLevel::kWrite)};
  top->Mount("/api/v1", APIRoutes(deps, marks));
  // Has to follow the mount, or the list would lack the API routes. The assignment replaces
  // whatever the vector held, and routes of null optional handlers do not appear.
  if (routes != nullptr) *routes = top->Routes();
  // The lambda holds a share of the router, so the tree lives as long as any copy of the returned
  // handler. The handler objects behind the routes are not kept alive by this.
  return [top](http::Request& req, http::ResponseWriter& w) { top->Serve(req, w); };
}

}  // namespace oxvane::api
