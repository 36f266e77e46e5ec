#pragma once

// The whole API over a test's metadata database, wired the way the server
// wires it: every repository, the live settings, the headless state, the
// guards, the login limiter and every handler, bound to their routes by
// api::NewRouter. Tests reach the parts they inspect or change through the
// members. Header-only: a test binary that includes it links oxvane_api.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "api/router.h"
#include "api/tables/schema_transfer_handler.h"
#include "auth/middleware.h"
#include "auth/rate_limiter.h"
#include "datasource/manager.h"
#include "datasource/structure_changes.h"
#include "headless/state.h"
#include "lib/http/http.h"
#include "lib/sql/sql.h"
#include "metastore/admin_ui_settings_repo.h"
#include "metastore/api_token_repo.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/audit_log_repo.h"
#include "metastore/auto_number_def_repo.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/computed_column_repo.h"
#include "metastore/datasource_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/group_repo.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/project_settings_repo.h"
#include "metastore/rollup_def_repo.h"
#include "metastore/security_settings_repo.h"
#include "metastore/session_repo.h"
#include "metastore/sql_snippet_repo.h"
#include "metastore/structure_journal_repo.h"
#include "metastore/table_permission_repo.h"
#include "metastore/user_repo.h"
#include "metastore/view_repo.h"
#include "metastore/webhook_repo.h"
#include "provisioning/installer.h"
#include "security/settings.h"
#include "testing/temp_dir.h"
#include "webhook/target_rule.h"

namespace oxvane::testing {

struct ApiOptions {
  security::Settings settings = security::Defaults(10, std::chrono::minutes(5));
  // The headless state: the switch, the master token and the stored admin-UI
  // switch, as headless::New takes them.
  bool headless = false;
  std::string master_token;
  bool trust_proxy_headers = false;
  // The first-run installer; null: nothing can be installed at setup.
  provisioning::SetupInstaller* installer = nullptr;
  std::string version = "1.2.1";
};

class ApiServices {
 public:
  // `dir` holds the data-source files the handlers create; both it and `db`
  // must outlive this.
  ApiServices(const std::shared_ptr<sql::Db>& db, const TempDir& dir, ApiOptions opts = {})
      : users(db),
        sessions(db),
        tokens(db),
        table_permissions(db),
        groups(db),
        group_table_permissions(db),
        meta(db),
        audit(db),
        data_sources(db),
        link_defs(db),
        views(db),
        auto_numbers(db),
        column_writes(db),
        formulas(db),
        lookups(db),
        rollups(db),
        child_records(db),
        attachments(db),
        project(db),
        security(db),
        admin_ui(db),
        snippets(db),
        webhooks(db),
        journal(db),
        settings(opts.settings),
        headless(headless::New(opts.headless, std::move(opts.master_token), false)),
        pools(std::chrono::seconds(10)),
        structure({.manager = pools,
                   .meta = meta,
                   .data_sources = data_sources,
                   .journal = journal,
                   .enc_key = std::string(32, 'k')}),
        session({&settings, users, sessions, tokens, opts.trust_proxy_headers}),
        user_admin({&settings, users, table_permissions, groups, meta, audit}),
        setup({&settings, users, sessions, opts.trust_proxy_headers, opts.installer}),
        audit_log({audit}),
        group({groups, group_table_permissions, users, meta, audit}),
        data_source({
            .ds_repo = data_sources,
            .meta_repo = meta,
            .audit_repo = audit,
            .link_defs = link_defs,
            .table_permissions = table_permissions,
            .group_table_permissions = group_table_permissions,
            .manager = pools,
            .structure = structure,
            .enc_key = std::string(32, 'k'),
            .sqlite_data_dir = dir.File("sqlite"),
            .meta_db_path = dir.File("meta.db"),
            .env_file_path = dir.File(".env"),
            .security = &settings,
        }),
        records({
            .meta_repo = meta,
            .views = views,
            .ds_repo = data_sources,
            .manager = pools,
            .enc_key = std::string(32, 'k'),
            .computed = nullptr,
        }),
        record_writes({
            .meta_repo = meta,
            .ds_repo = data_sources,
            .auto_numbers = auto_numbers,
            .manager = pools,
            .enc_key = std::string(32, 'k'),
            .events = nullptr,
            .security = &settings,
        }),
        record_links({
            .meta_repo = meta,
            .ds_repo = data_sources,
            .link_defs = link_defs,
            .table_permissions = table_permissions,
            .group_table_permissions = group_table_permissions,
            .manager = pools,
            .enc_key = std::string(32, 'k'),
            .security = &settings,
        }),
        tables({
            .meta_repo = meta,
            .ds_repo = data_sources,
            .audit_repo = audit,
            .formulas = formulas,
            .links = link_defs,
            .attachments = attachments,
            .child_records = child_records,
            .lookups = lookups,
            .rollups = rollups,
            .column_writes = column_writes,
            .views = views,
            .manager = pools,
            .structure = structure,
            .enc_key = std::string(32, 'k'),
            .security = &settings,
        }),
        view({.meta_repo = meta, .views = views, .links = &link_defs, .security = &settings}),
        project_settings({project}),
        sql_snippets({.snippets = snippets, .ds_repo = data_sources}),
        system({*headless, admin_ui, tokens, opts.version}),
        security_settings({settings, security, *settings.Get()}),
        guards(auth::NewMiddleware(sessions, tokens, users, table_permissions,
                                   group_table_permissions, meta, headless.get(), &settings)),
        limiter(auth::NewIPRateLimiter(10, std::chrono::minutes(5), opts.trust_proxy_headers)),
        webhook_rule(nullptr),
        webhook({.ds_repo = data_sources,
                 .meta_repo = meta,
                 .webhooks = webhooks,
                 .rule = webhook_rule,
                 .enc_key = std::string(32, 'k'),
                 .security = &settings}),
        schema_exporter(db),
        schema_importer({.meta_db = db}),
        schema_transfer({data_sources, schema_exporter, schema_importer, &structure}),
        version_(opts.version) {
    // The live limits come from the settings, as at start-up.
    limiter.SetConfig(auth::RateLimitConfigFromSettings(&settings));
  }
  ApiServices(const ApiServices&) = delete;
  ApiServices& operator=(const ApiServices&) = delete;

  // The router over everything above, as the server builds it (without the
  // outer chain, which the caller adds where it tests it).
  http::Handler Router() {
    return api::NewRouter(api::RouterDeps{
        .data_sources = data_source,
        .webhooks = webhook,
        .records = records,
        .record_writes = record_writes,
        .record_links = record_links,
        .tables = tables,
        .views = view,
        .schema_transfer = &schema_transfer,
        .session = session,
        .users = user_admin,
        .setup = setup,
        .audit_log = audit_log,
        .groups = group,
        .project_settings = project_settings,
        .sql_snippets = sql_snippets,
        .system = system,
        .security_settings = security_settings,
        .settings = &settings,
        .headless = headless.get(),
        .guards = guards,
        .limiter = limiter,
        .version = version_,
    });
  }

  metastore::UserRepo users;
  metastore::SessionRepo sessions;
  metastore::ApiTokenRepo tokens;
  metastore::TablePermissionRepo table_permissions;
  metastore::GroupRepo groups;
  metastore::GroupTablePermissionRepo group_table_permissions;
  metastore::MetaRepo meta;
  metastore::AuditLogRepo audit;
  metastore::DataSourceRepo data_sources;
  metastore::LinkDefRepo link_defs;
  metastore::ViewRepo views;
  metastore::AutoNumberDefRepo auto_numbers;
  metastore::ComputedColumnRepo column_writes;
  metastore::FormulaDefRepo formulas;
  metastore::LookupDefRepo lookups;
  metastore::RollupDefRepo rollups;
  metastore::ChildRecordsDefRepo child_records;
  metastore::AttachmentDefRepo attachments;
  metastore::ProjectSettingsRepo project;
  metastore::SecuritySettingsRepo security;
  metastore::AdminUISettingsRepo admin_ui;
  metastore::SqlSnippetRepo snippets;
  metastore::WebhookRepo webhooks;
  metastore::StructureJournalRepo journal;
  security::Store settings;
  std::shared_ptr<headless::State> headless;
  datasource::Manager pools;
  datasource::StructureChanges structure;
  handlers::SessionHandler session;
  handlers::UserAdminHandler user_admin;
  handlers::SetupHandler setup;
  handlers::AuditLogHandler audit_log;
  handlers::GroupHandler group;
  handlers::DataSourceHandler data_source;
  handlers::RecordHandler records;
  handlers::RecordWriteHandler record_writes;
  handlers::RecordLinkHandler record_links;
  handlers::TableHandler tables;
  handlers::ViewHandler view;
  handlers::ProjectSettingsHandler project_settings;
  handlers::SqlSnippetHandler sql_snippets;
  handlers::SystemHandler system;
  handlers::SecuritySettingsHandler security_settings;
  auth::Middleware guards;
  auth::IPRateLimiter limiter;
  webhook::TargetRule webhook_rule;  // private targets allowed
  handlers::WebhookHandler webhook;
  schemadoc::Exporter schema_exporter;
  schemadoc::Importer schema_importer;
  handlers::SchemaTransferHandler schema_transfer;

 private:
  std::string version_;
};

}  // namespace oxvane::testing
