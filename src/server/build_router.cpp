#include "server/build_router.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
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
#include "api/automation/endpoint_module_handler.h"
#include "api/automation/script_handler.h"
#include "api/automation/webhook_handler.h"
#include "api/datasources/datasource_handler.h"
#include "api/documents/document_template_handler.h"
#include "api/modules/view_module_handler.h"
#include "api/router.h"
#include "api/tables/record_link_handler.h"
#include "api/tables/record_write_handler.h"
#include "api/tables/records_handler.h"
#include "api/tables/schema_transfer_handler.h"
#include "api/tables/table_handler.h"
#include "api/views/view_handler.h"
#include "auth/bootstrap.h"
#include "auth/middleware.h"
#include "auth/rate_limiter.h"
#include "compute/evaluator.h"
#include "config/env.h"
#include "datasource/manager.h"
#include "datasource/structure_changes.h"
#include "documents/host.h"
#include "documents/renderer.h"
#include "documents/row_fetcher.h"
#include "documents/store.h"
#include "documents/subrequest_guard.h"
#include "endpointmodule/registry.h"
#include "headless/state.h"
#include "lib/base/context.h"
#include "lib/base/log.h"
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

namespace oxvane::server {
namespace {

// Every long-lived object, in construction order. Handlers hold references to
// the repositories and services before them, so nothing here moves once built;
// the outer handler keeps the whole set alive.
struct Services {
  explicit Services(std::shared_ptr<sql::Db> db)
      : admin_ui(db),
        security_repo(db),
        users(db),
        sessions(db),
        tokens(db),
        table_permissions(db),
        groups(db),
        group_table_permissions(db),
        meta(db),
        data_source_repo(db),
        structure_journal(db),
        sql_snippets(db),
        audit_log(db),
        link_defs(db),
        views(db),
        auto_numbers(db),
        column_writes(db),
        formula_defs(db),
        lookup_defs(db),
        rollup_defs(db),
        child_records_defs(db),
        attachment_defs(db),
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
  std::unique_ptr<handlers::RecordWriteHandler> record_write_handler;
  std::unique_ptr<handlers::RecordLinkHandler> record_link_handler;
  std::unique_ptr<handlers::TableHandler> table_handler;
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
};

// The headless state from HEADLESS, MASTER_TOKEN and the stored switch.
void BuildHeadless(Services& s, const Context& ctx, const config::ServerConfig& cfg) {
  Result<bool> admin_disabled = s.admin_ui.GetAdminDisabled(ctx);
  if (!admin_disabled.ok()) log::Fatalf("read admin UI setting: {}", admin_disabled.status());
  s.headless = headless::New(cfg.headless, cfg.master_token, *admin_disabled);
  if (s.headless->Active()) {
    log::Printf("headless mode: admin UI is switched off, only the API (API tokens) is available");
  }
}

// The live security settings: the defaults overlaid with the stored record.
void BuildSecuritySettings(Services& s, const Context& ctx, const config::ServerConfig& cfg) {
  s.defaults = security::Defaults(cfg.login_rate_limit, cfg.login_rate_window);
  Result<std::string> stored = s.security_repo.Get(ctx);
  if (!stored.ok()) log::Fatalf("read security settings: {}", stored.status());
  auto [settings, merge_status] = security::Merge(*stored, *s.defaults);
  if (!merge_status.ok()) {
    log::Printf("WARNING: stored security settings unusable ({}) -- using defaults", merge_status);
  }
  s.settings = std::make_unique<security::Store>(std::move(settings));
}

void BuildAttachmentStore(Services& s, const config::ServerConfig& cfg) {
  Result<std::unique_ptr<storage::LocalStore>> store =
      storage::LocalStore::New(cfg.attachment_storage_dir);
  if (!store.ok()) log::Fatalf("open attachment storage: {}", store.status());
  s.attachments = std::move(store).value();
  // Nothing is being saved yet: every temporary file is a dead upload's.
  Result<int64_t> swept = s.attachments->SweepTemporaryFiles();
  if (!swept.ok()) {
    log::Printf("storage: sweep temporary files: {}", swept.status());
  } else if (*swept > 0) {
    log::Printf("storage: removed {} temporary upload file(s) left by an earlier run", *swept);
  }
}

void BuildFieldTypeModules(Services& s, const Context& ctx, const config::ServerConfig& cfg) {
  Result<std::unique_ptr<modulehost::LoadedRegistry>> registry =
      modulehost::Load(ctx, cfg.modules_dir);
  if (!registry.ok()) {
    // A UI type claimed twice at one priority has its own line.
    if (registry.status().Is(modulehost::kErrUITypeConflict)) {
      log::FatalLine(registry.status().message());
    }
    log::Fatalf("load field-type modules: {}", registry.status());
  }
  s.field_types = std::move(registry).value();
  log::Printf("modulehost: {} module(s) loaded from {}", s.field_types->Size(), cfg.modules_dir);
}

void BuildViewModules(Services& s, const Context& ctx, const config::ServerConfig& cfg) {
  Result<std::unique_ptr<viewmodule::Registry>> registry =
      viewmodule::Load(ctx, cfg.view_modules_dir);
  if (!registry.ok()) log::Fatalf("load view modules: {}", registry.status());
  s.view_modules = std::move(registry).value();
  log::Printf("viewmodule: {} view module(s) loaded from {}", s.view_modules->Size(),
              cfg.view_modules_dir);
}

// Endpoint modules reach tables through the scripts' table access, documents
// and the credential checks through the document host.
void BuildEndpointModules(Services& s, const Context& ctx, const config::ServerConfig& cfg) {
  s.module_tables = std::make_unique<endpointmodule::TableAccessReader>(*s.table_access);
  s.module_documents = std::make_unique<server::DocumentCapabilities>(*s.document_host);
  Result<std::unique_ptr<endpointmodule::Registry>> registry =
      endpointmodule::Load(ctx, cfg.endpoint_modules_dir,
                           endpointmodule::HostServices{.tables = s.module_tables.get(),
                                                        .documents = s.module_documents.get(),
                                                        .tokens = s.module_documents.get(),
                                                        .sessions = s.module_documents.get()});
  if (!registry.ok()) log::Fatalf("load endpoint modules: {}", registry.status());
  s.endpoint_modules = std::move(registry).value();
  log::Printf("endpointmodule: {} endpoint module(s) loaded from {}", s.endpoint_modules->Size(),
              cfg.endpoint_modules_dir);
}

// The script registry (3 s per run) with its hooks subscribed to record events,
// the scripts directory and the administration handler.
void BuildScripts(Services& s, const config::ServerConfig& cfg) {
  s.script_registry = std::make_unique<scripting::Registry>(scripting::Registry::Deps{
      .scripts = s.scripts,
      .endpoints = s.custom_endpoints,
      .hooks = s.hook_bindings,
      .table = *s.table_access,
      .auth = &*s.guards,
      .timeout = std::chrono::seconds(3),
  });
  s.record_events->Add(s.script_registry.get());
  std::error_code ec;
  std::filesystem::create_directories(cfg.scripts_dir, ec);
  if (ec) log::Fatalf("create scripts directory: {}", ec.message());
  ::chmod(cfg.scripts_dir.c_str(), 0755);
  s.script_handler = std::make_unique<handlers::ScriptHandler>(handlers::ScriptHandler::Deps{
      .scripts = s.scripts,
      .endpoints = s.custom_endpoints,
      .hooks = s.hook_bindings,
      .registry = *s.script_registry,
      .scripts_dir = cfg.scripts_dir,
  });
}

// The template directory, store, row fetcher, renderer and host of documents.
void BuildDocuments(Services& s, const config::ServerConfig& cfg) {
  std::error_code ec;
  if (std::filesystem::create_directories(cfg.document_templates_dir, ec)) {
    ::chmod(cfg.document_templates_dir.c_str(), 0755);
  }
  if (ec) log::Fatalf("create document templates directory: {}", ec.message());
  s.document_guard = std::make_unique<documents::SubrequestGuard>();
  s.document_templates = std::make_unique<documents::Store>(cfg.document_templates_dir);
  s.document_rows = std::make_unique<documents::RowFetcher>(documents::RowFetcher::Deps{
      .meta_repo = s.meta,
      .ds_repo = s.data_source_repo,
      .manager = *s.pools,
      .enc_key = cfg.enc_key,
      .compute = s.evaluator.get(),
  });
  s.document_renderer = std::make_unique<documents::Renderer>(
      documents::Renderer::Options{.executable = documents::DetectChromiumExecutable()},
      *s.document_guard);
  s.document_host = std::make_unique<documents::Host>(documents::Host::Deps{
      .templates = *s.document_templates,
      .rows = *s.document_rows,
      .renderer = *s.document_renderer,
      .tokens = s.tokens,
      .sessions = s.sessions,
      .users = s.users,
      .table_permissions = s.table_permissions,
      .group_table_permissions = s.group_table_permissions,
      .headless = s.headless.get(),
      .security = s.settings.get(),
  });
  s.document_template_handler = std::make_unique<handlers::DocumentTemplateHandler>(
      handlers::DocumentTemplateHandler::Deps{.host = *s.document_host, .meta_repo = s.meta});
}

}  // namespace

BuiltRouter BuildRouter(std::shared_ptr<sql::Db> db, const config::ServerConfig& cfg) {
  // Start-up work runs to its end: nothing cancels it.
  const Context ctx = Context::Background();
  auto services = std::make_shared<Services>(db);
  Services& s = *services;

  BuildHeadless(s, ctx, cfg);
  BuildSecuritySettings(s, ctx, cfg);
  const security::Store* store = s.settings.get();
  // The private-target rule reads the live setting on every check, so a
  // changed setting holds at once.
  s.webhook_rule = std::make_unique<webhook::TargetRule>(
      [store] { return store->Get()->webhook_allow_private_targets; });

  Result<int64_t> users_before = s.users.Count(ctx);
  if (!users_before.ok()) log::Fatalf("count users: {}", users_before.status());
  const bool from_env = !cfg.admin_email.empty() && !cfg.admin_password.empty();
  const bool bootstrapped = *users_before == 0 && from_env;
  if (Status st = auth::BootstrapAdmin(ctx, s.users, cfg.admin_email, cfg.admin_password);
      !st.ok()) {
    log::Fatalf("bootstrap admin: {}", st);
  }

  const std::string env_file_path = config::GetEnv("ENV_FILE_PATH", ".env");
  s.pools = std::make_unique<datasource::Manager>(
      std::chrono::seconds(10), datasource::InstanceFiles(cfg.meta_db_path, env_file_path));
  s.structure = std::make_unique<datasource::StructureChanges>(datasource::StructureChanges::Deps{
      .manager = *s.pools,
      .meta = s.meta,
      .data_sources = s.data_source_repo,
      .journal = s.structure_journal,
      .enc_key = cfg.enc_key,
  });
  // Structure changes a dead process left unfinished are finished or undone
  // before the first request; a data source out of reach waits for its next
  // sync.
  s.structure->RecoverAll(std::chrono::seconds(30));
  BuildAttachmentStore(s, cfg);
  // The view repository is built here.
  s.webhook_dispatcher = std::make_unique<webhook::Dispatcher>(
      s.webhooks, cfg.enc_key, webhook::NewDeliveryClient(*s.webhook_rule));
  BuildFieldTypeModules(s, ctx, cfg);
  BuildViewModules(s, ctx, cfg);
  // TableAccess, the evaluator, the documents (after the evaluator) and the
  // endpoint modules follow.
  s.data_source_handler =
      std::make_unique<handlers::DataSourceHandler>(handlers::DataSourceHandler::Deps{
          .ds_repo = s.data_source_repo,
          .meta_repo = s.meta,
          .audit_repo = s.audit_log,
          .link_defs = s.link_defs,
          .table_permissions = s.table_permissions,
          .group_table_permissions = s.group_table_permissions,
          .manager = *s.pools,
          .structure = *s.structure,
          .enc_key = cfg.enc_key,
          .enc_key_is_fallback = cfg.enc_key_is_fallback,
          .sqlite_data_dir = cfg.sqlite_data_dir,
          .meta_db_path = cfg.meta_db_path,
          .env_file_path = env_file_path,
          .security = store,
          .modules = s.field_types.get(),
          .max_upload_bytes = static_cast<size_t>(cfg.max_upload_mb) << 20,
      });
  s.webhook_handler = std::make_unique<handlers::WebhookHandler>(handlers::WebhookHandler::Deps{
      .ds_repo = s.data_source_repo,
      .meta_repo = s.meta,
      .webhooks = s.webhooks,
      .rule = *s.webhook_rule,
      .enc_key = cfg.enc_key,
      .enc_key_is_fallback = cfg.enc_key_is_fallback,
      .security = store,
  });
  // Webhook deliveries first, then script hooks (which join the list here).
  s.record_events = std::make_unique<records::EventFanOut>(
      std::vector<records::RecordEvents*>{s.webhook_dispatcher.get()});
  s.evaluator = std::make_unique<compute::Evaluator>(compute::EvaluatorDeps{
      .meta = s.meta,
      .formula_defs = s.formula_defs,
      .lookup_defs = s.lookup_defs,
      .rollup_defs = s.rollup_defs,
      .link_defs = s.link_defs,
      .child_records_defs = s.child_records_defs,
      .attachment_defs = s.attachment_defs,
      .attachment_files = s.attachment_files,
      .modules = s.field_types.get(),
  });
  s.table_access = std::make_unique<scripting::TableAccess>(scripting::TableAccess::Deps{
      .meta_repo = s.meta,
      .ds_repo = s.data_source_repo,
      .manager = *s.pools,
      .enc_key = cfg.enc_key,
      .table_perms = s.table_permissions,
      .group_perms = s.group_table_permissions,
  });
  BuildDocuments(s, cfg);
  BuildEndpointModules(s, ctx, cfg);
  s.record_handler = std::make_unique<handlers::RecordHandler>(handlers::RecordHandler::Deps{
      .meta_repo = s.meta,
      .views = s.views,
      .ds_repo = s.data_source_repo,
      .manager = *s.pools,
      .enc_key = cfg.enc_key,
      .computed = s.evaluator.get(),
  });
  s.record_write_handler =
      std::make_unique<handlers::RecordWriteHandler>(handlers::RecordWriteHandler::Deps{
          .meta_repo = s.meta,
          .ds_repo = s.data_source_repo,
          .auto_numbers = s.auto_numbers,
          .manager = *s.pools,
          .enc_key = cfg.enc_key,
          .events = s.record_events.get(),
          .modules = s.field_types.get(),
          .security = store,
      });
  s.record_link_handler =
      std::make_unique<handlers::RecordLinkHandler>(handlers::RecordLinkHandler::Deps{
          .meta_repo = s.meta,
          .ds_repo = s.data_source_repo,
          .link_defs = s.link_defs,
          .table_permissions = s.table_permissions,
          .group_table_permissions = s.group_table_permissions,
          .manager = *s.pools,
          .enc_key = cfg.enc_key,
          .security = store,
      });
  s.table_handler = std::make_unique<handlers::TableHandler>(handlers::TableHandler::Deps{
      .meta_repo = s.meta,
      .ds_repo = s.data_source_repo,
      .audit_repo = s.audit_log,
      .formulas = s.formula_defs,
      .links = s.link_defs,
      .attachments = s.attachment_defs,
      .child_records = s.child_records_defs,
      .lookups = s.lookup_defs,
      .rollups = s.rollup_defs,
      .column_writes = s.column_writes,
      .views = s.views,
      .manager = *s.pools,
      .structure = *s.structure,
      .enc_key = cfg.enc_key,
      .modules = s.field_types.get(),
      .security = store,
      .max_upload_bytes = static_cast<size_t>(cfg.max_upload_mb) << 20,
  });
  s.view_handler = std::make_unique<handlers::ViewHandler>(handlers::ViewHandler::Deps{
      .meta_repo = s.meta,
      .views = s.views,
      .links = &s.link_defs,
      .view_modules = s.view_modules.get(),
      .templates = [host = s.document_host.get()](
                       const Context&, std::string_view table_id) -> Result<std::set<std::string>> {
        OX_ASSIGN_OR_RETURN(std::vector<documents::Template> list,
                            host->ListTemplatesForTable(table_id));
        std::set<std::string> ids;
        for (const auto& t : list) ids.insert(t.id);
        return ids;
      },
      .security = store,
  });
  s.attachment_handler =
      std::make_unique<handlers::AttachmentHandler>(handlers::AttachmentHandler::Deps{
          .meta_repo = s.meta,
          .attachment_defs = s.attachment_defs,
          .attachment_columns = s.attachment_columns,
          .files = s.attachment_files,
          .table_permissions = s.table_permissions,
          .group_table_permissions = s.group_table_permissions,
          .storage = *s.attachments,
          .records = *s.record_write_handler,
          .modules = s.field_types.get(),
          .events = s.record_events.get(),
          .security = store,
          .structure = s.structure.get(),
      });
  s.schema_exporter = std::make_unique<schemadoc::Exporter>(db);
  s.schema_importer = std::make_unique<schemadoc::Importer>(schemadoc::Importer::Deps{
      .meta_db = db, .field_types = s.field_types.get(), .view_modules = s.view_modules.get()});
  s.schema_transfer_handler =
      std::make_unique<handlers::SchemaTransferHandler>(handlers::SchemaTransferHandler::Deps{
          .ds_repo = s.data_source_repo,
          .exporter = *s.schema_exporter,
          .importer = *s.schema_importer,
          .structure = s.structure.get(),
      });
  s.installer = std::make_unique<provisioning::Installer>(provisioning::Installer::Deps{
      .manual = {.data_sources = *s.data_source_handler,
                 .data_source_repo = s.data_source_repo,
                 .meta = s.meta,
                 .views = s.views,
                 .marker = s.manual_marker,
                 .sqlite_data_dir = cfg.sqlite_data_dir},
      .tokens = s.tokens,
      .view_modules = s.view_modules.get(),
  });
  s.installer->DeleteLeftoverDemoTokens(ctx);
  provisioning::RunHandbookStep(
      ctx, *s.installer,
      provisioning::DecideHandbook(*users_before, bootstrapped, cfg.install_manual));

  s.session_handler = std::make_unique<handlers::SessionHandler>(handlers::SessionHandler::Deps{
      .security = store,
      .users = s.users,
      .sessions = s.sessions,
      .tokens = s.tokens,
      .trust_proxy_headers = cfg.trust_proxy_headers,
  });
  s.user_admin_handler =
      std::make_unique<handlers::UserAdminHandler>(handlers::UserAdminHandler::Deps{
          .security = store,
          .users = s.users,
          .table_permissions = s.table_permissions,
          .groups = s.groups,
          .meta_repo = s.meta,
          .audit_repo = s.audit_log,
      });
  s.setup_handler = std::make_unique<handlers::SetupHandler>(handlers::SetupHandler::Deps{
      .security = store,
      .users = s.users,
      .sessions = s.sessions,
      .trust_proxy_headers = cfg.trust_proxy_headers,
      .installer = s.installer.get(),
  });
  s.audit_log_handler =
      std::make_unique<handlers::AuditLogHandler>(handlers::AuditLogHandler::Deps{s.audit_log});
  s.attachment_browser_handler =
      std::make_unique<handlers::AttachmentBrowserHandler>(handlers::AttachmentBrowserHandler::Deps{
          .files = s.attachment_files,
          .storage = *s.attachments,
          .table_permissions = s.table_permissions,
          .group_table_permissions = s.group_table_permissions,
          .modules = s.field_types.get(),
      });
  s.attachment_folder_handler =
      std::make_unique<handlers::AttachmentFolderHandler>(handlers::AttachmentFolderHandler::Deps{
          .folders = s.attachment_folders, .files = s.attachment_files, .security = store});
  s.group_handler = std::make_unique<handlers::GroupHandler>(handlers::GroupHandler::Deps{
      .groups = s.groups,
      .group_table_permissions = s.group_table_permissions,
      .users = s.users,
      .meta_repo = s.meta,
      .audit_repo = s.audit_log,
  });
  s.module_handler = std::make_unique<handlers::ModuleHandler>(
      handlers::ModuleHandler::Deps{.modules = s.field_types.get()});
  s.view_module_handler = std::make_unique<handlers::ViewModuleHandler>(
      handlers::ViewModuleHandler::Deps{*s.view_modules});
  s.project_settings_handler = std::make_unique<handlers::ProjectSettingsHandler>(
      handlers::ProjectSettingsHandler::Deps{s.project_settings_repo});

  s.guards = auth::NewMiddleware(s.sessions, s.tokens, s.users, s.table_permissions,
                                 s.group_table_permissions, s.meta, s.headless.get(), store);
  s.limiter =
      auth::NewIPRateLimiter(cfg.login_rate_limit, cfg.login_rate_window, cfg.trust_proxy_headers);
  s.limiter->SetConfig(auth::RateLimitConfigFromSettings(store));
  s.security_settings_handler = std::make_unique<handlers::SecuritySettingsHandler>(
      handlers::SecuritySettingsHandler::Deps{*s.settings, s.security_repo, *s.defaults});
  s.sql_snippet_handler = std::make_unique<handlers::SqlSnippetHandler>(
      handlers::SqlSnippetHandler::Deps{.snippets = s.sql_snippets, .ds_repo = s.data_source_repo});
  BuildScripts(s, cfg);
  s.endpoint_module_handler = std::make_unique<handlers::EndpointModuleHandler>(
      handlers::EndpointModuleHandler::Deps{*s.endpoint_modules});
  s.system_handler = std::make_unique<handlers::SystemHandler>(handlers::SystemHandler::Deps{
      *s.headless, s.admin_ui, s.tokens, std::string(version::kVersion)});
  // Remote instances are reached under the webhooks' address rule: link-local
  // never, private and loopback targets while that live setting allows them
  // (a remote on the LAN is the usual case, and the default allows it).
  s.remote_client = remote::NewRemoteClient(*s.webhook_rule);
  s.remote_proxy = std::make_unique<remote::Proxy>(remote::Proxy::Deps{
      .connections = s.remote_connections,
      .headless = s.headless.get(),
      .session_user =
          [guards = &*s.guards](const http::Request& req) { return guards->SessionUser(req); },
      .enc_key = cfg.enc_key,
      .local_version = std::string(version::kVersion),
      .client = s.remote_client.get(),
  });
  s.remote_handler =
      std::make_unique<handlers::RemoteConnectionHandler>(handlers::RemoteConnectionHandler::Deps{
          .connections = s.remote_connections,
          .proxy = *s.remote_proxy,
          .client = *s.remote_client,
          .enc_key = cfg.enc_key,
          .enc_key_is_fallback = cfg.enc_key_is_fallback,
          .allow_insecure_http = [store] { return store->Get()->remote_allow_insecure_http; },
          .local_version = std::string(version::kVersion),
          .trust_proxy_headers = cfg.trust_proxy_headers,
      });

  const api::RouterDeps router_deps{
      .data_sources = *s.data_source_handler,
      .webhooks = *s.webhook_handler,
      .records = *s.record_handler,
      .record_writes = *s.record_write_handler,
      .record_links = *s.record_link_handler,
      .tables = *s.table_handler,
      .views = *s.view_handler,
      .attachments = s.attachment_handler.get(),
      .schema_transfer = s.schema_transfer_handler.get(),
      .session = *s.session_handler,
      .users = *s.user_admin_handler,
      .setup = *s.setup_handler,
      .audit_log = *s.audit_log_handler,
      .attachment_files = s.attachment_browser_handler.get(),
      .attachment_folders = s.attachment_folder_handler.get(),
      .groups = *s.group_handler,
      .modules = s.module_handler.get(),
      .view_modules = s.view_module_handler.get(),
      .scripts = s.script_handler.get(),
      .script_registry = s.script_registry.get(),
      .endpoint_modules = s.endpoint_module_handler.get(),
      .document_templates = s.document_template_handler.get(),
      .project_settings = *s.project_settings_handler,
      .sql_snippets = *s.sql_snippet_handler,
      .system = *s.system_handler,
      .security_settings = *s.security_settings_handler,
      .settings = store,
      .remote = s.remote_handler.get(),
      .headless = s.headless.get(),
      .guards = *s.guards,
      .limiter = *s.limiter,
      .version = version::kVersion,
  };
  std::vector<std::string> routes;
  http::Handler router = api::NewRouter(router_deps, &routes);
  http::Handler scrubbed = security::ScrubErrors(store, std::move(router));
  // The in-process road of the demo seeder: the router and everything in it,
  // without the outer chain.
  s.installer->SetHandler(scrubbed);

  if (bootstrapped && cfg.install_demo)
    provisioning::InstallDemoAtStartup(ctx, s.users, *s.installer);

  std::vector<std::string> script_hashes = web::InlineScriptHashes();
  // Relayed requests pass the local security headers, CSRF check and body
  // limit, but not the local router, guards or error scrubbing.
  http::Handler outer = security::Headers(
      store, cfg.trust_proxy_headers, std::move(script_hashes),
      security::CSRF(store, security::BodyLimit(store, s.remote_proxy->Wrap(std::move(scrubbed)))));

  // The handler holds the services, so they live as long as it is served.
  http::Handler handler = [services, outer = std::move(outer)](
                              http::Request& req, http::ResponseWriter& w) { outer(req, w); };
  auto cleanup = [services, db] {
    (void)services->pools->CloseAll();
    // Folds the write-ahead log into the database file, so that a stopped
    // instance is one self-contained file (for copies and backups).
    if (auto r = db->Exec(Context::Background(), "PRAGMA wal_checkpoint(TRUNCATE)"); !r.ok()) {
      log::Printf("WARNING: checkpoint of the meta db failed: {}", r.status());
    }
  };
  return BuiltRouter{std::move(handler), std::move(cleanup), std::move(routes)};
}

}  // namespace oxvane::server
