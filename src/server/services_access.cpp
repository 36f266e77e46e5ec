// Access: who the caller is and what they may do, the live security settings,
// the sign-in, user, group and settings handlers, and the remote instances.

#include <string>
#include <utility>

#include "lib/base/log.h"
#include "server/service_steps.h"
#include "version/version.h"

namespace oxvane::server {
namespace {

// The headless state from HEADLESS, MASTER_TOKEN and the stored switch.
Status BuildHeadless(Services& s, const Context& ctx, const config::ServerConfig& cfg) {
  OX_ASSIGN_OR_RETURN_WRAP(bool admin_disabled, s.admin_ui.GetAdminDisabled(ctx),
                           "read admin UI setting");
  s.headless = headless::New(cfg.headless, cfg.master_token, admin_disabled);
  if (s.headless->Active()) {
    log::Printf("headless mode: admin UI is switched off, only the API (API tokens) is available");
  }
  return Status();
}

// The live security settings: the defaults overlaid with the stored record.
Status BuildSecuritySettings(Services& s, const Context& ctx, const config::ServerConfig& cfg) {
  s.defaults = security::Defaults(cfg.login_rate_limit, cfg.login_rate_window);
  OX_ASSIGN_OR_RETURN_WRAP(std::string stored, s.security_repo.Get(ctx), "read security settings");
  auto [settings, merge_status] = security::Merge(stored, *s.defaults);
  if (!merge_status.ok()) {
    log::Printf("WARNING: stored security settings unusable ({}) -- using defaults", merge_status);
  }
  s.settings = std::make_unique<security::Store>(std::move(settings));
  return Status();
}

}  // namespace

Status BuildAccess(Services& s, const Context& ctx, const config::ServerConfig& cfg) {
  OX_RETURN_IF_ERROR(BuildHeadless(s, ctx, cfg));
  OX_RETURN_IF_ERROR(BuildSecuritySettings(s, ctx, cfg));
  const security::Store* store = s.settings.get();
  // The private-target rule reads the live setting on every check, so a
  // changed setting holds at once.
  s.webhook_rule = std::make_unique<webhook::TargetRule>(
      [store] { return store->Get()->webhook_allow_private_targets; });

  OX_ASSIGN_OR_RETURN_WRAP(s.users_before, s.users.Count(ctx), "count users");
  const bool from_env = !cfg.admin_email.empty() && !cfg.admin_password.empty();
  s.bootstrapped = s.users_before == 0 && from_env;
  OX_RETURN_IF_ERROR_WRAP(auth::BootstrapAdmin(ctx, s.users, cfg.admin_email, cfg.admin_password),
                          "bootstrap admin");
  return Status();
}

void BuildAccessHandlers(Services& s, const config::ServerConfig& cfg,
                         const BuildOptions& options) {
  const security::Store* store = s.settings.get();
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
      .installer = options.setup_installer != nullptr ? options.setup_installer : s.installer.get(),
  });
  s.audit_log_handler =
      std::make_unique<handlers::AuditLogHandler>(handlers::AuditLogHandler::Deps{s.audit_log});
  s.group_handler = std::make_unique<handlers::GroupHandler>(handlers::GroupHandler::Deps{
      .groups = s.groups,
      .group_table_permissions = s.group_table_permissions,
      .users = s.users,
      .meta_repo = s.meta,
      .audit_repo = s.audit_log,
  });
  s.project_settings_handler = std::make_unique<handlers::ProjectSettingsHandler>(
      handlers::ProjectSettingsHandler::Deps{s.project_settings_repo});

  s.guards = auth::NewMiddleware(s.sessions, s.tokens, s.users, s.table_permissions,
                                 s.group_table_permissions, s.meta, s.headless.get(), store);
  s.limiter =
      auth::NewIPRateLimiter(cfg.login_rate_limit, cfg.login_rate_window, cfg.trust_proxy_headers);
  s.limiter->SetConfig(auth::RateLimitConfigFromSettings(store));
  s.security_settings_handler = std::make_unique<handlers::SecuritySettingsHandler>(
      handlers::SecuritySettingsHandler::Deps{*s.settings, s.security_repo, *s.defaults});
  s.system_handler = std::make_unique<handlers::SystemHandler>(handlers::SystemHandler::Deps{
      *s.headless, s.admin_ui, s.tokens, std::string(version::kVersion)});
}

void BuildRemote(Services& s, const config::ServerConfig& cfg) {
  const security::Store* store = s.settings.get();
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
}

}  // namespace oxvane::server
