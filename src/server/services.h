#pragma once

// The composition root's services: every long-lived object of the server,
// built once, in dependency order, by BuildServices and handed to its users as
// a plain reference. The server, the tests and the benchmarks build the same
// set; docs/composition-root.md lists the order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
#include "api/datasources/sqlite_file_handler.h"
#include "api/documents/document_template_handler.h"
#include "api/modules/view_module_handler.h"
#include "api/router.h"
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
#include "auth/bootstrap.h"
#include "auth/middleware.h"
#include "auth/rate_limiter.h"
#include "compute/evaluator.h"
#include "datasource/manager.h"
#include "datasource/sources.h"
#include "datasource/sqlite_registrar.h"
#include "datasource/structure_changes.h"
#include "documents/host.h"
#include "documents/renderer.h"
#include "documents/row_fetcher.h"
#include "documents/store.h"
#include "documents/subrequest_guard.h"
#include "endpointmodule/registry.h"
#include "headless/state.h"
#include "metastore/admin_ui_settings_repo.h"
#include "metastore/api_token_repo.h"
#include "metastore/attachment_column_repo.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/attachment_file_repo.h"
#include "metastore/attachment_folder_repo.h"
#include "metastore/audit_log_repo.h"
#include "metastore/auto_number_def_repo.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/computed_column_repo.h"
#include "metastore/custom_endpoint_repo.h"
#include "metastore/datasource_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/group_repo.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/hook_binding_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/manual_bootstrap_repo.h"
#include "metastore/meta_cache.h"
#include "metastore/meta_repo.h"
#include "metastore/project_settings_repo.h"
#include "metastore/remote_connection_repo.h"
#include "metastore/rollup_def_repo.h"
#include "metastore/script_repo.h"
#include "metastore/security_settings_repo.h"
#include "metastore/session_repo.h"
#include "metastore/sql_snippet_repo.h"
#include "metastore/structure_journal_repo.h"
#include "metastore/table_permission_repo.h"
#include "metastore/user_repo.h"
#include "metastore/view_repo.h"
#include "metastore/webhook_repo.h"
#include "modulehost/registry.h"
#include "provisioning/installer.h"
#include "provisioning/startup.h"
#include "records/event_fanout.h"
#include "records/table_model.h"
#include "remote/proxy.h"
#include "remote/remote.h"
#include "scripting/registry.h"
#include "scripting/table_access.h"
#include "security/middleware.h"
#include "security/settings.h"
#include "server/document_capabilities.h"
#include "storage/local_store.h"
#include "version/version.h"
#include "viewmodule/registry.h"
#include "web/inline_scripts.h"
#include "webhook/dispatcher.h"
#include "webhook/target_rule.h"

#include "api/router.h"
#include "config/server_config.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "server/build_options.h"

namespace oxvane::server {

// Every long-lived object, each declared after what it uses, so that it ends
// before them. Handlers hold references to the repositories and services
// before them, so nothing here moves once built; the outer handler keeps the
// whole set alive.
struct Services {
  explicit Services(std::shared_ptr<sql::Db> db)
      : meta_db(db),
        meta_cache(metastore::MetaCache::For(*db)),
        table_models(records::NewTableModels(meta_cache->versions)),
        admin_ui(db),
        security_repo(db),
        users(db),
        sessions(db),
        tokens(db, meta_cache),
        table_permissions(db, meta_cache),
        groups(db),
        group_table_permissions(db),
        meta(db),
        data_source_repo(db, meta_cache),
        structure_journal(db),
        sql_snippets(db),
        audit_log(db),
        link_defs(db, meta_cache),
        views(db),
        auto_numbers(db),
        column_writes(db),
        formula_defs(db, meta_cache),
        lookup_defs(db, meta_cache),
        rollup_defs(db, meta_cache),
        child_records_defs(db, meta_cache),
        attachment_defs(db, meta_cache),
        attachment_files(db),
        attachment_columns(db),
        attachment_folders(db),
        webhooks(db),
        manual_marker(db),
        scripts(db),
        custom_endpoints(db),
        hook_bindings(db),
        project_settings_repo(db),
        remote_connections(db) {}

  std::shared_ptr<sql::Db> meta_db;
  // What requests read from the metadata store before the user's database,
  // kept while it is unchanged; before the repositories that use it.
  std::shared_ptr<metastore::MetaCache> meta_cache;
  std::unique_ptr<records::TableModels> table_models;
  // The users counted before the first administrator came from the
  // environment, and whether it did: the start-up provisioning decides by them.
  int64_t users_before = 0;
  bool bootstrapped = false;
  metastore::AdminUISettingsRepo admin_ui;
  std::shared_ptr<headless::State> headless;
  std::optional<security::Settings> defaults;
  metastore::SecuritySettingsRepo security_repo;
  std::unique_ptr<security::Store> settings;
  metastore::UserRepo users;
  metastore::SessionRepo sessions;
  metastore::ApiTokenRepo tokens;
  metastore::TablePermissionRepo table_permissions;
  metastore::GroupRepo groups;
  metastore::GroupTablePermissionRepo group_table_permissions;
  std::unique_ptr<datasource::Manager> pools;
  metastore::MetaRepo meta;
  metastore::DataSourceRepo data_source_repo;
  metastore::StructureJournalRepo structure_journal;
  // The turns of structure changes; after what it holds.
  std::unique_ptr<datasource::StructureChanges> structure;
  std::unique_ptr<datasource::Sources> sources;
  std::unique_ptr<datasource::SQLiteRegistrar> sqlite_registrar;
  metastore::SqlSnippetRepo sql_snippets;
  metastore::AuditLogRepo audit_log;
  metastore::LinkDefRepo link_defs;
  metastore::ViewRepo views;
  metastore::AutoNumberDefRepo auto_numbers;
  metastore::ComputedColumnRepo column_writes;
  metastore::FormulaDefRepo formula_defs;
  metastore::LookupDefRepo lookup_defs;
  metastore::RollupDefRepo rollup_defs;
  metastore::ChildRecordsDefRepo child_records_defs;
  metastore::AttachmentDefRepo attachment_defs;
  metastore::AttachmentFileRepo attachment_files;
  metastore::AttachmentColumnRepo attachment_columns;
  metastore::AttachmentFolderRepo attachment_folders;
  std::unique_ptr<storage::LocalStore> attachments;
  std::unique_ptr<modulehost::LoadedRegistry> field_types;
  std::unique_ptr<viewmodule::Registry> view_modules;
  metastore::WebhookRepo webhooks;
  std::unique_ptr<webhook::TargetRule> webhook_rule;
  std::unique_ptr<webhook::Dispatcher> webhook_dispatcher;
  std::unique_ptr<records::EventFanOut> record_events;
  std::unique_ptr<handlers::WebhookHandler> webhook_handler;
  std::unique_ptr<scripting::TableAccess> table_access;
  std::unique_ptr<handlers::DataSourceHandler> data_source_handler;
  std::unique_ptr<handlers::SqlEditorHandler> sql_editor_handler;
  std::unique_ptr<handlers::SqlImportHandler> sql_import_handler;
  std::unique_ptr<handlers::CsvImportHandler> csv_import_handler;
  std::unique_ptr<handlers::SQLiteFileHandler> sqlite_file_handler;
  // Formulas compiled once for every request that evaluates or checks them.
  compute::CompiledFormulaCache compiled_formulas;
  std::unique_ptr<compute::Evaluator> evaluator;
  std::unique_ptr<documents::SubrequestGuard> document_guard;
  std::unique_ptr<documents::Store> document_templates;
  std::unique_ptr<documents::RowFetcher> document_rows;
  std::unique_ptr<documents::Renderer> document_renderer;
  std::unique_ptr<documents::Host> document_host;
  std::unique_ptr<endpointmodule::TableAccessReader> module_tables;
  std::unique_ptr<server::DocumentCapabilities> module_documents;
  // Before the handlers that hold it; its instances end before the services
  // their host functions use.
  std::unique_ptr<endpointmodule::Registry> endpoint_modules;
  std::unique_ptr<handlers::DocumentTemplateHandler> document_template_handler;
  std::unique_ptr<handlers::RecordHandler> record_handler;
  std::unique_ptr<handlers::RecordExportHandler> record_export_handler;
  std::unique_ptr<handlers::RecordWriteHandler> record_write_handler;
  std::unique_ptr<handlers::RecordLinkHandler> record_link_handler;
  std::unique_ptr<handlers::TableHandler> table_handler;
  std::unique_ptr<handlers::ColumnHandler> column_handler;
  std::unique_ptr<handlers::ComputedColumnHandler> computed_column_handler;
  std::unique_ptr<handlers::LinksColumnHandler> links_column_handler;
  std::unique_ptr<handlers::TableImportHandler> table_import_handler;
  std::unique_ptr<handlers::ViewHandler> view_handler;
  std::unique_ptr<handlers::AttachmentHandler> attachment_handler;
  std::unique_ptr<schemadoc::Exporter> schema_exporter;
  std::unique_ptr<schemadoc::Importer> schema_importer;
  std::unique_ptr<handlers::SchemaTransferHandler> schema_transfer_handler;
  metastore::ManualBootstrapRepo manual_marker;
  metastore::ScriptRepo scripts;
  metastore::CustomEndpointRepo custom_endpoints;
  metastore::HookBindingRepo hook_bindings;
  // Record events go to the webhook dispatcher (when built) and then to the
  // script hooks.

  // The handbook and the demo workspace; receives the in-process API once the
  // router exists.
  std::unique_ptr<provisioning::Installer> installer;
  std::unique_ptr<handlers::SessionHandler> session_handler;
  std::unique_ptr<handlers::UserAdminHandler> user_admin_handler;
  std::unique_ptr<handlers::SetupHandler> setup_handler;
  std::unique_ptr<handlers::AuditLogHandler> audit_log_handler;
  std::unique_ptr<handlers::AttachmentBrowserHandler> attachment_browser_handler;
  std::unique_ptr<handlers::AttachmentFolderHandler> attachment_folder_handler;
  std::unique_ptr<handlers::GroupHandler> group_handler;
  std::unique_ptr<handlers::ModuleHandler> module_handler;
  std::unique_ptr<handlers::ViewModuleHandler> view_module_handler;
  std::unique_ptr<handlers::EndpointModuleHandler> endpoint_module_handler;
  metastore::ProjectSettingsRepo project_settings_repo;
  std::unique_ptr<handlers::ProjectSettingsHandler> project_settings_handler;
  std::optional<auth::Middleware> guards;
  std::optional<auth::IPRateLimiter> limiter;
  std::unique_ptr<handlers::SecuritySettingsHandler> security_settings_handler;
  std::unique_ptr<handlers::SystemHandler> system_handler;
  metastore::RemoteConnectionRepo remote_connections;
  std::shared_ptr<httpclient::Client> remote_client;
  std::unique_ptr<remote::Proxy> remote_proxy;
  std::unique_ptr<handlers::RemoteConnectionHandler> remote_handler;
  std::unique_ptr<handlers::SqlSnippetHandler> sql_snippet_handler;
  // Last: its hook workers stop first, while everything they use still lives.
  std::unique_ptr<scripting::Registry> script_registry;
  std::unique_ptr<handlers::ScriptHandler> script_handler;
  std::unique_ptr<handlers::CustomEndpointHandler> custom_endpoint_handler;
};

// Builds every service over the open, migrated metadata database `db`, running
// the structure recovery and the handbook step on the way. A failing step
// gives its error, prefixed with what the step was ("load view modules: ..."),
// and builds nothing more; a UI type claimed twice by field-type modules gives
// that conflict's own one-line text.
Result<std::unique_ptr<Services>> BuildServices(std::shared_ptr<sql::Db> db,
                                                const config::ServerConfig& config,
                                                const BuildOptions& options = {});

// The router's view of the services: every handler, guard and live setting.
api::RouterDeps RouterDepsOf(Services& s);

}  // namespace oxvane::server
