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

#include <string>
#include <string_view>
#include <vector>

#include "api/admin/audit_log_handler.h"
#include "api/admin/group_handler.h"
#include "api/admin/project_settings_handler.h"
#include "api/admin/remote_connection_handler.h"
#include "api/admin/security_settings_handler.h"
#include "api/admin/system_handler.h"
#include "api/admin/user_admin_handler.h"
#include "api/auth/session_handler.h"
#include "api/auth/setup_handler.h"
#include "api/automation/custom_endpoint_handler.h"
#include "api/automation/endpoint_module_handler.h"
#include "api/automation/script_handler.h"
#include "api/automation/webhook_handler.h"
#include "api/datasources/csv_import_handler.h"
#include "api/datasources/datasource_handler.h"
#include "api/datasources/sql_editor_handler.h"
#include "api/datasources/sql_import_handler.h"
#include "api/datasources/sql_snippet_handler.h"
#include "api/datasources/sqlite_file_handler.h"
#include "api/documents/document_template_handler.h"
#include "api/files/attachment_browser_handler.h"
#include "api/files/attachment_folder_handler.h"
#include "api/files/attachment_handler.h"
#include "api/modules/module_handler.h"
#include "api/modules/view_module_handler.h"
#include "api/tables/column_handler.h"
#include "api/tables/computed_column_handler.h"
#include "api/tables/links_column_handler.h"
#include "api/tables/record_export_handler.h"
#include "api/tables/record_handler.h"
#include "api/tables/record_link_handler.h"
#include "api/tables/record_write_handler.h"
#include "api/tables/schema_transfer_handler.h"
#include "api/tables/table_handler.h"
#include "api/tables/table_import_handler.h"
#include "api/views/view_handler.h"
#include "auth/middleware.h"
#include "auth/rate_limiter.h"
#include "headless/state.h"
#include "lib/http/http.h"
#include "security/settings.h"

namespace oxvane::api {

// The services the routes are bound to, in the order the route families are
// listed. An optional handler left null leaves its routes unregistered, so
// their paths answer the plain not-found answer.
struct RouterDeps {
  handlers::DataSourceHandler& data_sources;
  // The SQL editor, the SQL and CSV imports and the SQLite files of
  // /datasources.
  handlers::SqlEditorHandler& sql_editor;
  handlers::SqlImportHandler& sql_import;
  handlers::CsvImportHandler& csv_import;
  handlers::SQLiteFileHandler& sqlite_files;
  // The /datasources/{id}/webhooks subtree.
  handlers::WebhookHandler& webhooks;
  // The /tables/{tableId} subtree: records and links, the table, its columns
  // and the CSV import into it.
  handlers::RecordHandler& records;
  handlers::RecordExportHandler& record_exports;
  handlers::RecordWriteHandler& record_writes;
  handlers::RecordLinkHandler& record_links;
  handlers::TableHandler& tables;
  handlers::ColumnHandler& columns;
  handlers::ComputedColumnHandler& computed_columns;
  handlers::LinksColumnHandler& links_columns;
  handlers::TableImportHandler& table_import;
  handlers::ViewHandler& views;
  // The attachment routes of /tables/{tableId}; null: not registered.
  handlers::AttachmentHandler* attachments = nullptr;
  // /datasources/{id}/export-schema and import-schema; null: not registered.
  handlers::SchemaTransferHandler* schema_transfer = nullptr;
  handlers::SessionHandler& session;
  handlers::UserAdminHandler& users;
  handlers::SetupHandler& setup;
  handlers::AuditLogHandler& audit_log;
  // /attachment-files and /attachment-folders; null: not registered.
  handlers::AttachmentBrowserHandler* attachment_files = nullptr;
  handlers::AttachmentFolderHandler* attachment_folders = nullptr;
  handlers::GroupHandler& groups;
  // /modules; null: not registered.
  handlers::ModuleHandler* modules = nullptr;
  // /view-modules; null: not registered.
  handlers::ViewModuleHandler* view_modules = nullptr;
  // /scripts-admin; null: not registered.
  handlers::ScriptHandler* scripts = nullptr;
  // /scripts/*; null: not registered.
  handlers::CustomEndpointHandler* custom_endpoints = nullptr;
  // /endpoint-modules/*; null: not registered.
  handlers::EndpointModuleHandler* endpoint_modules = nullptr;
  // /document-templates-admin; null: not registered.
  handlers::DocumentTemplateHandler* document_templates = nullptr;
  handlers::ProjectSettingsHandler& project_settings;
  handlers::SqlSnippetHandler& sql_snippets;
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
// notice while headless). `routes`, when given, receives every route served,
// as "METHOD /pattern" (router::Router::Routes).
http::Handler NewRouter(const RouterDeps& deps, std::vector<std::string>* routes = nullptr);

}  // namespace oxvane::api
