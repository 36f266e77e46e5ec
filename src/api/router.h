#pragma once

// The API router: every method and path of the server mapped to its guards and
// its handler, with the not-found answer, /healthz and the version answer.
//
// Built once at start by the composition root, which wraps the result in the
// outer middleware chain; it never changes afterwards and serves any number of
// threads. The guards and handlers are borrowed: everything in RouterDeps must
// outlive the returned handler.
//
// Guard placement follows one rule. A guard standing on a mounted subtree runs
// for every request entering it, before its path is resolved (so it also
// answers unknown paths and wrong methods there); a guard standing on a route or
// a group of routes runs only for requests that matched such a route (an
// unknown path or wrong method beside them gets 404 or 405 unguarded).

#include <string_view>

#include "api/handlers/audit_log_handler.h"
#include "api/handlers/datasource_handler.h"
#include "api/handlers/group_handler.h"
#include "api/handlers/project_settings_handler.h"
#include "api/handlers/records_handler.h"
#include "api/handlers/remote_connection_handler.h"
#include "api/handlers/security_settings_handler.h"
#include "api/handlers/session_handler.h"
#include "api/handlers/setup_handler.h"
#include "api/handlers/system_handler.h"
#include "api/handlers/user_admin_handler.h"
#include "api/handlers/webhook_handler.h"
#include "auth/middleware.h"
#include "auth/rate_limiter.h"
#include "headless/state.h"
#include "lib/http/http.h"
#include "security/settings.h"

namespace oxvane::api {

// The services the routes are bound to, in the order the route families are
// listed. Subsystems that are not part of this build yet plug in at the marked
// places, each with the routes of its handler:
//   TableHandler, ViewHandler  /tables, /views, /datasources/{id}/*-schema
//   DataSourceHandler's SQL editor, import and webhook routes
//                              /datasources/{id}/sql, /csv-import, /sql-import,
//                              /webhooks
//   AttachmentBrowserHandler, AttachmentFolderHandler
//                              /attachment-files, /attachment-folders
//   ModuleHandler, ViewModuleHandler          /modules, /view-modules
//   ScriptHandler, script Registry            /scripts-admin, /scripts/*
//   EndpointModuleHandler                     /endpoint-modules/*
//   DocumentTemplateHandler                   /document-templates-admin
//   SqlSnippetHandler                         /datasources/{id}/sql-snippets
// Until then their paths answer the plain not-found answer.
struct RouterDeps {
  handlers::DataSourceHandler& data_sources;
  // The /datasources/{id}/webhooks subtree.
  handlers::WebhookHandler& webhooks;
  // The record routes of /tables/{tableId}/records.
  handlers::RecordHandler& records;
  // (TableHandler's table and column routes, ViewHandler plug in here.)
  handlers::SessionHandler& session;
  handlers::UserAdminHandler& users;
  handlers::SetupHandler& setup;
  handlers::AuditLogHandler& audit_log;
  // (AttachmentBrowserHandler, AttachmentFolderHandler plug in here.)
  handlers::GroupHandler& groups;
  // (ModuleHandler, ViewModuleHandler, ScriptHandler, the script Registry,
  //  EndpointModuleHandler, DocumentTemplateHandler plug in here.)
  handlers::ProjectSettingsHandler& project_settings;
  // (SqlSnippetHandler plugs in here.)
  handlers::SystemHandler& system;
  handlers::SecuritySettingsHandler& security_settings;
  // The store the security-settings handler serves; the version answer reads
  // expose_version from it. Null: the default settings.
  const security::Store* settings;
  // The /remote subtree; null: its paths answer the plain not-found answer.
  handlers::RemoteConnectionHandler* remote = nullptr;
  // Null: never headless.
  const headless::State* headless;
  const auth::Middleware& guards;
  const auth::IPRateLimiter& limiter;
  std::string_view version;
};

// The top handler: GET /healthz and the API under /api/v1; everything else
// reaches the not-found answer (the embedded web interface, or the headless
// notice while headless).
http::Handler NewRouter(const RouterDeps& deps);

}  // namespace oxvane::api
