#pragma once

// The composition root's services: every long-lived object of the server,
// built once, in dependency order, by BuildServices and handed to its users as
// a plain reference, kept in one part per area. The server, the tests and the
// benchmarks build the same set; docs/composition-root.md lists the order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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
#include "lib/base/work_gate.h"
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
#include "recordstore/record_store.h"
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

// Each part declares a member after what it uses, so that it ends before
// them. Handlers and services hold references into the parts before them, so
// nothing here moves once built; the outer handler keeps the whole set alive.

// The metadata store: its handle, the cache of what requests read from it and
// every repository over it. Built whole before any step; the repositories hold
// nothing but the handle and the cache, so they can end after every user.
struct MetaStores {
  explicit MetaStores(std::shared_ptr<sql::Db> db)
      : meta_db(db),
        meta_cache(metastore::MetaCache::For(*db)),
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
  metastore::AdminUISettingsRepo admin_ui;
  metastore::SecuritySettingsRepo security_repo;
  metastore::UserRepo users;
  metastore::SessionRepo sessions;
  metastore::ApiTokenRepo tokens;
  metastore::TablePermissionRepo table_permissions;
  metastore::GroupRepo groups;
  metastore::GroupTablePermissionRepo group_table_permissions;
  metastore::MetaRepo meta;
  metastore::DataSourceRepo data_source_repo;
  metastore::StructureJournalRepo structure_journal;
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
  metastore::WebhookRepo webhooks;
  metastore::ManualBootstrapRepo manual_marker;
  metastore::ScriptRepo scripts;
  metastore::CustomEndpointRepo custom_endpoints;
  metastore::HookBindingRepo hook_bindings;
  metastore::ProjectSettingsRepo project_settings_repo;
  metastore::RemoteConnectionRepo remote_connections;
};

// Security and auth (services_access.cpp): the headless state, the live
// security settings and the rules over them, the first administrator, the
// guards, the login limiter and the road to remote instances.
struct Access {
  // The users counted before the first administrator came from the
  // environment, and whether it did: the start-up provisioning decides by them.
  int64_t users_before = 0;
  bool bootstrapped = false;
  std::shared_ptr<headless::State> headless;
  std::optional<security::Settings> defaults;
  std::unique_ptr<security::Store> settings;
  // The private-target rule of webhooks and remote instances.
  std::unique_ptr<webhook::TargetRule> webhook_rule;
  std::optional<auth::Middleware> guards;
  std::optional<auth::IPRateLimiter> limiter;
  std::shared_ptr<httpclient::Client> remote_client;
  std::unique_ptr<remote::Proxy> remote_proxy;
};

// Data access (services_data.cpp): the table models, the pools of the user
// databases, the structure changes and the sources over them.
struct DataAccess {
  std::unique_ptr<records::TableModels> table_models;
  std::unique_ptr<datasource::Manager> pools;
  // The turns of structure changes; after what it holds.
  std::unique_ptr<datasource::StructureChanges> structure;
  std::unique_ptr<datasource::Sources> sources;
  std::unique_ptr<datasource::SQLiteRegistrar> sqlite_registrar;
};

// Computed fields and files (services_computed.cpp): the attachment store, the
// field-type modules, the evaluator of computed columns and the record store
// every reader and writer of records goes through.
struct Computed {
  std::unique_ptr<storage::LocalStore> attachments;
  std::unique_ptr<modulehost::LoadedRegistry> field_types;
  // Formulas compiled once for every request that evaluates or checks them.
  compute::CompiledFormulaCache compiled_formulas;
  std::unique_ptr<compute::Evaluator> evaluator;
  std::unique_ptr<recordstore::RecordStore> records;
  // Turns on the record list's in-memory path (formula sorts and filters,
  // summaries of computed columns), shared by every request.
  std::unique_ptr<WorkGate> in_memory_turns;
};

// Documents (services_documents.cpp): templates, the rows they print, the
// renderer and the host that endpoint modules and the template handler share.
struct Documents {
  std::unique_ptr<documents::SubrequestGuard> guard;
  std::unique_ptr<documents::Store> templates;
  std::unique_ptr<documents::RowFetcher> rows;
  std::unique_ptr<documents::Renderer> renderer;
  std::unique_ptr<documents::Host> host;
};

// Automation and extensions (services_automation.cpp): the view modules, the
// webhook deliveries, the fan-out of record events, the table access of
// scripts and modules, the endpoint modules and the script registry. Its
// threads and module instances end here, before the documents, data and
// access parts they use.
struct Automation {
  std::unique_ptr<viewmodule::Registry> view_modules;
  std::unique_ptr<webhook::Dispatcher> webhook_dispatcher;
  // Record events go to the webhook dispatcher and then to the script hooks.
  std::unique_ptr<records::EventFanOut> record_events;
  std::unique_ptr<scripting::TableAccess> table_access;
  std::unique_ptr<endpointmodule::TableAccessReader> module_tables;
  std::unique_ptr<server::DocumentCapabilities> module_documents;
  // Its instances end before the services their host functions use.
  std::unique_ptr<endpointmodule::Registry> endpoint_modules;
  // Last: its hook workers stop first, while everything they use still lives.
  std::unique_ptr<scripting::Registry> script_registry;
};

// Provisioning (services_provisioning.cpp): the handbook and the demo
// workspace; receives the in-process API once the router exists.
struct Provisioning {
  std::unique_ptr<provisioning::Installer> installer;
};

// Every handler the router binds, each built by its area's step. Last of the
// parts: a handler holds references into every part before it, none of them
// holds a handler (but the installer's in-process API, which runs only while
// the router is served), and no handler owns a thread.
struct Handlers {
  std::unique_ptr<handlers::WebhookHandler> webhooks;
  std::unique_ptr<handlers::DataSourceHandler> data_sources;
  std::unique_ptr<handlers::SqlEditorHandler> sql_editor;
  std::unique_ptr<handlers::SqlImportHandler> sql_import;
  std::unique_ptr<handlers::CsvImportHandler> csv_import;
  std::unique_ptr<handlers::SQLiteFileHandler> sqlite_files;
  std::unique_ptr<handlers::DocumentTemplateHandler> document_templates;
  std::unique_ptr<handlers::RecordHandler> records;
  std::unique_ptr<handlers::RecordExportHandler> record_exports;
  std::unique_ptr<handlers::RecordWriteHandler> record_writes;
  std::unique_ptr<handlers::RecordLinkHandler> record_links;
  std::unique_ptr<handlers::TableHandler> tables;
  std::unique_ptr<handlers::ColumnHandler> columns;
  std::unique_ptr<handlers::ComputedColumnHandler> computed_columns;
  std::unique_ptr<handlers::LinksColumnHandler> links_columns;
  std::unique_ptr<handlers::TableImportHandler> table_import;
  std::unique_ptr<handlers::ViewHandler> views;
  // After the record writes, through which it stores a record's attachments.
  std::unique_ptr<handlers::AttachmentHandler> attachments;
  std::unique_ptr<schemadoc::Exporter> schema_exporter;
  std::unique_ptr<schemadoc::Importer> schema_importer;
  std::unique_ptr<handlers::SchemaTransferHandler> schema_transfer;
  std::unique_ptr<handlers::SessionHandler> session;
  std::unique_ptr<handlers::UserAdminHandler> users;
  std::unique_ptr<handlers::SetupHandler> setup;
  std::unique_ptr<handlers::AuditLogHandler> audit_log;
  std::unique_ptr<handlers::AttachmentBrowserHandler> attachment_files;
  std::unique_ptr<handlers::AttachmentFolderHandler> attachment_folders;
  std::unique_ptr<handlers::GroupHandler> groups;
  std::unique_ptr<handlers::ModuleHandler> modules;
  std::unique_ptr<handlers::ViewModuleHandler> view_modules;
  std::unique_ptr<handlers::EndpointModuleHandler> endpoint_modules;
  std::unique_ptr<handlers::ProjectSettingsHandler> project_settings;
  std::unique_ptr<handlers::SecuritySettingsHandler> security_settings;
  std::unique_ptr<handlers::SystemHandler> system;
  std::unique_ptr<handlers::RemoteConnectionHandler> remote;
  std::unique_ptr<handlers::SqlSnippetHandler> sql_snippets;
  std::unique_ptr<handlers::ScriptHandler> scripts;
  std::unique_ptr<handlers::CustomEndpointHandler> custom_endpoints;
};

// Every long-lived object, one part per area. The parts are declared in the
// order of what they use, so they end in the reverse: the handlers first, then
// the installer, the automation part (script hook workers, then endpoint
// module instances, then the webhook deliveries), the documents, the
// evaluator and field types, the data part (the pools after the sources and
// structure changes over them), the access part and the metadata store. The steps of BuildServices
// build the members in their own order (docs/composition-root.md), which the parts do not change.
struct Services {
  // The table models follow the metadata cache's versions, so they come with
  // the store, before any step.
  explicit Services(std::shared_ptr<sql::Db> db) : stores(std::move(db)) {
    data.table_models = std::make_unique<records::TableModels>(
        records::TableModelStores{.meta = stores.meta,
                                  .lookups = stores.lookup_defs,
                                  .rollups = stores.rollup_defs,
                                  .formulas = stores.formula_defs,
                                  .links = stores.link_defs,
                                  .child_records = stores.child_records_defs,
                                  .attachments = stores.attachment_defs},
        stores.meta_cache->versions);
  }
  // Held in place: every part refers into the parts before it.
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  MetaStores stores;
  Access access;
  DataAccess data;
  Computed computed;
  Documents documents;
  Automation automation;
  Provisioning provisioning;
  Handlers handlers;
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
