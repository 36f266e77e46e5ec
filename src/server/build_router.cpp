#include "server/build_router.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/handlers/audit_log_handler.h"
#include "api/handlers/datasource_handler.h"
#include "api/handlers/group_handler.h"
#include "api/handlers/project_settings_handler.h"
#include "api/handlers/records_handler.h"
#include "api/handlers/remote_connection_handler.h"
#include "api/handlers/security_settings_handler.h"
#include "api/handlers/session_handler.h"
#include "api/handlers/setup_handler.h"
#include "api/handlers/setup_installer.h"
#include "api/handlers/system_handler.h"
#include "api/handlers/user_admin_handler.h"
#include "api/handlers/webhook_handler.h"
#include "api/router.h"
#include "auth/bootstrap.h"
#include "auth/middleware.h"
#include "auth/rate_limiter.h"
#include "config/env.h"
#include "datasource/manager.h"
#include "headless/state.h"
#include "lib/base/context.h"
#include "lib/base/log.h"
#include "metastore/audit_log_repo.h"
#include "metastore/datasource_repo.h"
#include "metastore/defs_repo.h"
#include "metastore/group_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/settings_repo.h"
#include "metastore/user_repo.h"
#include "metastore/view_repo.h"
#include "modulehost/registry.h"
#include "records/event_fanout.h"
#include "remote/proxy.h"
#include "remote/remote.h"
#include "security/middleware.h"
#include "security/settings.h"
#include "storage/local_store.h"
#include "version/version.h"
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
        audit_log(db),
        link_defs(db),
        views(db),
        auto_numbers(db),
        webhooks(db),
        manual_marker(db),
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
  metastore::AuditLogRepo audit_log;
  metastore::LinkDefRepo link_defs;
  std::unique_ptr<storage::LocalStore> attachments;
  std::unique_ptr<modulehost::LoadedRegistry> field_types;
  metastore::ViewRepo views;
  metastore::AutoNumberDefRepo auto_numbers;
  metastore::WebhookRepo webhooks;
  std::unique_ptr<webhook::TargetRule> webhook_rule;
  std::unique_ptr<webhook::Dispatcher> webhook_dispatcher;
  std::unique_ptr<records::EventFanOut> record_events;
  std::unique_ptr<handlers::WebhookHandler> webhook_handler;
  std::unique_ptr<handlers::DataSourceHandler> data_source_handler;
  std::unique_ptr<handlers::RecordHandler> record_handler;
  metastore::ManualBootstrapRepo manual_marker;
  // This build provisions nothing: the first-run installer (handbook, demo
  // workspace) takes this place.
  handlers::NoInstaller installer;
  std::unique_ptr<handlers::SessionHandler> session_handler;
  std::unique_ptr<handlers::UserAdminHandler> user_admin_handler;
  std::unique_ptr<handlers::SetupHandler> setup_handler;
  std::unique_ptr<handlers::AuditLogHandler> audit_log_handler;
  std::unique_ptr<handlers::GroupHandler> group_handler;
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

// The handbook is declined: record it, unless it was installed or declined
// before, so that no later start installs it.
void SkipHandbook(const Context& ctx, metastore::ManualBootstrapRepo& marker) {
  Result<bool> done = marker.IsProvisioned(ctx);
  Status s = done.ok() ? (*done ? Status() : marker.MarkProvisioned(ctx)) : done.status();
  if (!s.ok()) log::Printf("manualdb: could not record INSTALL_MANUAL=false: {}", s);
  log::Printf("manualdb: INSTALL_MANUAL=false -- built-in handbook not installed");
}

void RunHandbookStep(Services& s, const Context& ctx, HandbookStep step) {
  switch (step) {
    case HandbookStep::kInstall:
      // The built-in handbook installer (manualdb Bootstrap) runs here. Without
      // it nothing is installed and the marker stays unset, so a build that has
      // it installs the handbook at its next start.
      log::Printf("manualdb: built-in handbook not available in this build -- not installed");
      return;
    case HandbookStep::kSkip:
      SkipHandbook(ctx, s.manual_marker);
      return;
    case HandbookStep::kNone:
      return;
  }
}

// The demo workspace of a fresh instance bootstrapped from the environment,
// built through the installer's in-process API. Failures are only logged.
void InstallDemoAtStartup(const Context& ctx, metastore::UserRepo& users,
                          handlers::SetupInstaller& installer) {
  if (!installer.DemoAvailable()) {
    log::Printf("INSTALL_DEMO: demo data not available (view modules missing) -- skipped");
    return;
  }
  Result<std::optional<metastore::User>> admin = users.FirstAdmin(ctx);
  if (!admin.ok() || !admin->has_value()) {
    log::Printf("INSTALL_DEMO: no admin found ({}) -- skipped",
                admin.ok() ? std::string("no administrator exists") : admin.status().message());
    return;
  }
  if (Status st = installer.InstallDemo(ctx, **admin); !st.ok()) {
    log::Printf("INSTALL_DEMO: installing the demo data failed: {}", st);
  }
}

}  // namespace

HandbookStep DecideHandbook(int64_t users_before, bool bootstrapped, bool install_manual) {
  if (users_before > 0) return HandbookStep::kInstall;
  if (!bootstrapped) return HandbookStep::kNone;
  return install_manual ? HandbookStep::kInstall : HandbookStep::kSkip;
}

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

  s.pools = std::make_unique<datasource::Manager>(std::chrono::seconds(10));
  // The other computed-column definition repositories are built here.
  BuildAttachmentStore(s, cfg);
  // The view repository is built here.
  s.webhook_dispatcher = std::make_unique<webhook::Dispatcher>(
      s.webhooks, cfg.enc_key, webhook::NewDeliveryClient(*s.webhook_rule));
  BuildFieldTypeModules(s, ctx, cfg);
  // The view module registry ("load view modules"), TableAccess, the evaluator, the document
  // template store ("create document templates directory") with its row
  // fetcher and host, and the endpoint modules ("load endpoint modules") are
  // built here, in that order.
  s.data_source_handler =
      std::make_unique<handlers::DataSourceHandler>(handlers::DataSourceHandler::Deps{
          .ds_repo = s.data_source_repo,
          .meta_repo = s.meta,
          .audit_repo = s.audit_log,
          .link_defs = s.link_defs,
          .table_permissions = s.table_permissions,
          .group_table_permissions = s.group_table_permissions,
          .manager = *s.pools,
          .enc_key = cfg.enc_key,
          .enc_key_is_fallback = cfg.enc_key_is_fallback,
          .sqlite_data_dir = cfg.sqlite_data_dir,
          .meta_db_path = cfg.meta_db_path,
          .env_file_path = config::GetEnv("ENV_FILE_PATH", ".env"),
          .security = store,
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
  // The computed-field evaluator joins the record handler here once it
  // exists; until then it computes nothing.
  s.record_handler = std::make_unique<handlers::RecordHandler>(handlers::RecordHandler::Deps{
      .meta_repo = s.meta,
      .views = s.views,
      .ds_repo = s.data_source_repo,
      .link_defs = s.link_defs,
      .auto_numbers = s.auto_numbers,
      .table_permissions = s.table_permissions,
      .group_table_permissions = s.group_table_permissions,
      .manager = *s.pools,
      .enc_key = cfg.enc_key,
      .computed = nullptr,
      .events = s.record_events.get(),
      .security = store,
  });
  // The table and view handlers are built here, then the handbook marker and
  // the first-run installer.

  RunHandbookStep(s, ctx, DecideHandbook(*users_before, bootstrapped, cfg.install_manual));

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
      .installer = &s.installer,
  });
  s.audit_log_handler =
      std::make_unique<handlers::AuditLogHandler>(handlers::AuditLogHandler::Deps{s.audit_log});
  // The attachment browser and folder handlers are built here.
  s.group_handler = std::make_unique<handlers::GroupHandler>(handlers::GroupHandler::Deps{
      .groups = s.groups,
      .group_table_permissions = s.group_table_permissions,
      .users = s.users,
      .meta_repo = s.meta,
      .audit_repo = s.audit_log,
  });
  // The field-type and view module handlers are built here.
  s.project_settings_handler = std::make_unique<handlers::ProjectSettingsHandler>(
      handlers::ProjectSettingsHandler::Deps{s.project_settings_repo});

  s.guards = auth::NewMiddleware(s.sessions, s.tokens, s.users, s.table_permissions,
                                 s.group_table_permissions, s.meta, s.headless.get(), store);
  s.limiter =
      auth::NewIPRateLimiter(cfg.login_rate_limit, cfg.login_rate_window, cfg.trust_proxy_headers);
  s.limiter->SetConfig(auth::RateLimitConfigFromSettings(store));
  s.security_settings_handler = std::make_unique<handlers::SecuritySettingsHandler>(
      handlers::SecuritySettingsHandler::Deps{*s.settings, s.security_repo, *s.defaults});
  // The SQL-snippet handler, the script registry with its repositories and the
  // scripts directory ("create scripts directory"), the script handler, the
  // endpoint-module and document-template handlers are built here.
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

  http::Handler router = api::NewRouter(api::RouterDeps{
      .data_sources = *s.data_source_handler,
      .webhooks = *s.webhook_handler,
      .records = *s.record_handler,
      .session = *s.session_handler,
      .users = *s.user_admin_handler,
      .setup = *s.setup_handler,
      .audit_log = *s.audit_log_handler,
      .groups = *s.group_handler,
      .project_settings = *s.project_settings_handler,
      .system = *s.system_handler,
      .security_settings = *s.security_settings_handler,
      .settings = store,
      .remote = s.remote_handler.get(),
      .headless = s.headless.get(),
      .guards = *s.guards,
      .limiter = *s.limiter,
      .version = version::kVersion,
  });
  http::Handler scrubbed = security::ScrubErrors(store, std::move(router));
  // The first-run installer receives `scrubbed` here as its in-process API.

  if (bootstrapped && cfg.install_demo) InstallDemoAtStartup(ctx, s.users, s.installer);

  std::vector<std::string> script_hashes = web::InlineScriptHashes();
  // Relayed requests pass the local security headers, CSRF check and body
  // limit, but not the local router, guards or error scrubbing.
  http::Handler outer = security::Headers(
      store, cfg.trust_proxy_headers, std::move(script_hashes),
      security::CSRF(store, security::BodyLimit(store, s.remote_proxy->Wrap(std::move(scrubbed)))));

  // The handler holds the services, so they live as long as it is served.
  http::Handler handler = [services, outer = std::move(outer)](
                              http::Request& req, http::ResponseWriter& w) { outer(req, w); };
  auto cleanup = [services] { (void)services->pools->CloseAll(); };
  return BuiltRouter{std::move(handler), std::move(cleanup)};
}

}  // namespace oxvane::server
