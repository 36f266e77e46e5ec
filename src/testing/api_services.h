#pragma once

// The whole API over a test's metadata database, built by the server's own
// builder (server::BuildServices) over a configuration whose files and
// directories lie in the test's temporary directory, without the start-up
// provisioning. Tests reach the parts they inspect or change through the
// members, which refer into the services. Header-only: a test binary that
// includes it links oxvane_server.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "api/router.h"
#include "config/server_config.h"
#include "lib/http/http.h"
#include "lib/sql/sql.h"
#include "provisioning/installer.h"
#include "security/settings.h"
#include "server/services.h"
#include "testing/server_config.h"
#include "testing/temp_dir.h"

namespace oxvane::testing {

struct ApiOptions {
  // The live settings; their login limits are also the limiter's start values
  // and, with the rest of the defaults, what the settings handler resets to.
  security::Settings settings = security::Defaults(10, std::chrono::minutes(5));
  // The headless state: the switch and the master token, as HEADLESS and
  // MASTER_TOKEN give them.
  bool headless = false;
  std::string master_token;
  bool trust_proxy_headers = false;
  // The first-run installer; null: the one the builder makes, which has no
  // in-process API (nothing but the handbook can be installed at setup).
  provisioning::SetupInstaller* installer = nullptr;
};

class ApiServices {
 public:
  // `dir` holds the files and directories of the configuration; both it and
  // `db` must outlive this.
  ApiServices(const std::shared_ptr<sql::Db>& db, const TempDir& dir, ApiOptions opts = {})
      : services_(Build(db, dir, opts)),
        users(services_->stores.users),
        sessions(services_->stores.sessions),
        tokens(services_->stores.tokens),
        table_permissions(services_->stores.table_permissions),
        groups(services_->stores.groups),
        group_table_permissions(services_->stores.group_table_permissions),
        meta(services_->stores.meta),
        audit(services_->stores.audit_log),
        data_sources(services_->stores.data_source_repo),
        link_defs(services_->stores.link_defs),
        views(services_->stores.views),
        auto_numbers(services_->stores.auto_numbers),
        column_writes(services_->stores.column_writes),
        formulas(services_->stores.formula_defs),
        lookups(services_->stores.lookup_defs),
        rollups(services_->stores.rollup_defs),
        child_records(services_->stores.child_records_defs),
        attachments(services_->stores.attachment_defs),
        project(services_->stores.project_settings_repo),
        security(services_->stores.security_repo),
        admin_ui(services_->stores.admin_ui),
        snippets(services_->stores.sql_snippets),
        webhooks(services_->stores.webhooks),
        journal(services_->stores.structure_journal),
        settings(*services_->access.settings),
        headless(services_->access.headless),
        pools(*services_->data.pools),
        structure(*services_->data.structure),
        sources(*services_->data.sources),
        sqlite_registrar(*services_->data.sqlite_registrar),
        session(*services_->handlers.session),
        user_admin(*services_->handlers.users),
        setup(*services_->handlers.setup),
        audit_log(*services_->handlers.audit_log),
        group(*services_->handlers.groups),
        data_source(*services_->handlers.data_sources),
        sql_editor(*services_->handlers.sql_editor),
        sql_import(*services_->handlers.sql_import),
        csv_import(*services_->handlers.csv_import),
        sqlite_files(*services_->handlers.sqlite_files),
        records(*services_->handlers.records),
        record_exports(*services_->handlers.record_exports),
        record_writes(*services_->handlers.record_writes),
        record_links(*services_->handlers.record_links),
        tables(*services_->handlers.tables),
        columns(*services_->handlers.columns),
        computed_columns(*services_->handlers.computed_columns),
        links_columns(*services_->handlers.links_columns),
        table_import(*services_->handlers.table_import),
        view(*services_->handlers.views),
        project_settings(*services_->handlers.project_settings),
        sql_snippets(*services_->handlers.sql_snippets),
        system(*services_->handlers.system),
        security_settings(*services_->handlers.security_settings),
        guards(*services_->access.guards),
        limiter(*services_->access.limiter),
        webhook_rule(*services_->access.webhook_rule),
        webhook(*services_->handlers.webhooks),
        schema_exporter(*services_->handlers.schema_exporter),
        schema_importer(*services_->handlers.schema_importer),
        schema_transfer(*services_->handlers.schema_transfer) {
    settings.Set(opts.settings);
  }
  ApiServices(const ApiServices&) = delete;
  ApiServices& operator=(const ApiServices&) = delete;

  // The router over everything above, as the server builds it (without the
  // error scrubbing and the outer chain, which the caller adds where it tests
  // them).
  http::Handler Router() { return api::NewRouter(server::RouterDepsOf(*services_)); }

  // Everything the server builds, for the parts without a member here.
  server::Services& services() { return *services_; }

 private:
  static std::unique_ptr<server::Services> Build(const std::shared_ptr<sql::Db>& db,
                                                 const TempDir& dir, const ApiOptions& opts) {
    config::ServerConfig cfg = ServerConfigIn(dir);
    cfg.headless = opts.headless;
    cfg.master_token = opts.master_token;
    cfg.trust_proxy_headers = opts.trust_proxy_headers;
    cfg.login_rate_limit = opts.settings.login_rate_limit;
    cfg.login_rate_window = std::chrono::minutes(opts.settings.login_rate_window_minutes);
    Result<std::unique_ptr<server::Services>> built = server::BuildServices(
        db, cfg, server::BuildOptions{.provision = false, .setup_installer = opts.installer});
    if (!built.ok()) throw std::runtime_error("build services: " + built.status().message());
    return std::move(built).value();
  }

  std::unique_ptr<server::Services> services_;

 public:
  metastore::UserRepo& users;
  metastore::SessionRepo& sessions;
  metastore::ApiTokenRepo& tokens;
  metastore::TablePermissionRepo& table_permissions;
  metastore::GroupRepo& groups;
  metastore::GroupTablePermissionRepo& group_table_permissions;
  metastore::MetaRepo& meta;
  metastore::AuditLogRepo& audit;
  metastore::DataSourceRepo& data_sources;
  metastore::LinkDefRepo& link_defs;
  metastore::ViewRepo& views;
  metastore::AutoNumberDefRepo& auto_numbers;
  metastore::ComputedColumnRepo& column_writes;
  metastore::FormulaDefRepo& formulas;
  metastore::LookupDefRepo& lookups;
  metastore::RollupDefRepo& rollups;
  metastore::ChildRecordsDefRepo& child_records;
  metastore::AttachmentDefRepo& attachments;
  metastore::ProjectSettingsRepo& project;
  metastore::SecuritySettingsRepo& security;
  metastore::AdminUISettingsRepo& admin_ui;
  metastore::SqlSnippetRepo& snippets;
  metastore::WebhookRepo& webhooks;
  metastore::StructureJournalRepo& journal;
  security::Store& settings;
  std::shared_ptr<headless::State> headless;
  datasource::Manager& pools;
  datasource::StructureChanges& structure;
  datasource::Sources& sources;
  datasource::SQLiteRegistrar& sqlite_registrar;
  handlers::SessionHandler& session;
  handlers::UserAdminHandler& user_admin;
  handlers::SetupHandler& setup;
  handlers::AuditLogHandler& audit_log;
  handlers::GroupHandler& group;
  handlers::DataSourceHandler& data_source;
  handlers::SqlEditorHandler& sql_editor;
  handlers::SqlImportHandler& sql_import;
  handlers::CsvImportHandler& csv_import;
  handlers::SQLiteFileHandler& sqlite_files;
  handlers::RecordHandler& records;
  handlers::RecordExportHandler& record_exports;
  handlers::RecordWriteHandler& record_writes;
  handlers::RecordLinkHandler& record_links;
  handlers::TableHandler& tables;
  handlers::ColumnHandler& columns;
  handlers::ComputedColumnHandler& computed_columns;
  handlers::LinksColumnHandler& links_columns;
  handlers::TableImportHandler& table_import;
  handlers::ViewHandler& view;
  handlers::ProjectSettingsHandler& project_settings;
  handlers::SqlSnippetHandler& sql_snippets;
  handlers::SystemHandler& system;
  handlers::SecuritySettingsHandler& security_settings;
  auth::Middleware& guards;
  auth::IPRateLimiter& limiter;
  webhook::TargetRule& webhook_rule;
  handlers::WebhookHandler& webhook;
  schemadoc::Exporter& schema_exporter;
  schemadoc::Importer& schema_importer;
  handlers::SchemaTransferHandler& schema_transfer;
};

}  // namespace oxvane::testing
