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
Status BuildHeadless(Access& a, MetaStores& st, const Context& ctx,
                     const config::ServerConfig& cfg) {
  // A setting that cannot be read ends the build here with the wrapped error. It is not taken as
  // false, which would leave the admin UI on after someone had switched it off.
  OX_ASSIGN_OR_RETURN_WRAP(bool admin_disabled, st.admin_ui.GetAdminDisabled(ctx),
                           "read admin UI setting");
  a.headless = headless::New(cfg.headless, cfg.master_token, admin_disabled);
  // The Headless object is kept whether or not the mode is active, because the guards and the
  // remote proxy take a raw pointer to it and the system handler dereferences it.
  if (a.headless->Active()) {
    log::Printf("headless mode: admin UI is switched off, only the API (API tokens) is available");
  }
  return Status();
}

// The live security settings: the defaults overlaid with the stored record.
Status BuildSecuritySettings(Access& a, MetaStores& st, const Context& ctx,
                             const config::ServerConfig& cfg) {
  // The defaults stay in Access after this call, since the security settings handler needs them as
  // well as the merge below.
  a.defaults = security::Defaults(cfg.login_rate_limit, cfg.login_rate_window);
  OX_ASSIGN_OR_RETURN_WRAP(std::string stored, st.security_repo.Get(ctx), "read security settings");
  // Merge hands back settings beside the status, not instead of it. A stored record it cannot use
  // is therefore only logged, and the start goes on with the settings that came back, whereas a
  // failed read on the line above stops the start.
  auto [settings, merge_status] = security::Merge(stored, *a.defaults);
  if (!merge_status.ok()) {
    log::Printf("WARNING: stored security settings unusable ({}) -- using defaults", merge_status);
  }
  // Later steps keep raw pointers or references to this one Store. Replacing it or destroying it
  // while they live would leave them dangling, so changed settings have to go into this object.
  a.settings = std::make_unique<security::Store>(std::move(settings));
  return Status();
}

}  // namespace

// Runs before the handler steps, which dereference the settings, defaults, headless state and
// webhook rule made here. The first failure returns at once and leaves Access partly filled, so
// the caller must not go on with it after an error.
Status BuildAccess(Access& a, MetaStores& st, const Context& ctx, const config::ServerConfig& cfg) {
  OX_RETURN_IF_ERROR(BuildHeadless(a, st, ctx, cfg));
  OX_RETURN_IF_ERROR(BuildSecuritySettings(a, st, ctx, cfg));
  // Taken only after BuildSecuritySettings, because the pointer is null before that. The rule's
  // lambda copies the pointer, not this local variable, so it stays valid after the function
  // returns for as long as the Store does.
  const security::Store* store = a.settings.get();
  // The private-target rule reads the live setting on every check, so a
  // changed setting holds at once.
  a.webhook_rule = std::make_unique<webhook::TargetRule>(
      [store] { return store->Get()->webhook_allow_private_targets; });

  // The count has to come before BootstrapAdmin, which gets the user store and may add to it.
  // Counted afterwards, a fresh install whose admin was just created would show 1 user and look
  // like an existing one.
  OX_ASSIGN_OR_RETURN_WRAP(a.users_before, st.users.Count(ctx), "count users");
  const bool from_env = !cfg.admin_email.empty() && !cfg.admin_password.empty();
  // With 0 users and both values set this is true; with 0 users and an empty password, or with 3
  // users, it is false. It is worked out ahead of the bootstrap call, so it can be relied on only
  // once this function has returned OK.
  a.bootstrapped = a.users_before == 0 && from_env;
  // Called on each start, even when users exist or the email or password is empty; those cases are
  // left to BootstrapAdmin, since nothing here filters them out.
  OX_RETURN_IF_ERROR_WRAP(auth::BootstrapAdmin(ctx, st.users, cfg.admin_email, cfg.admin_password),
                          "bootstrap admin");
  return Status();
}

// Needs a finished BuildAccess. It also fills a.guards, which BuildRemote and BuildScripts
// dereference, so it has to run before both.
void BuildAccessHandlers(Handlers& h, Access& a, MetaStores& st, const Provisioning& p,
                         const config::ServerConfig& cfg, const BuildOptions& options) {
  const security::Store* store = a.settings.get();
  h.session = std::make_unique<handlers::SessionHandler>(handlers::SessionHandler::Deps{
      .security = store,
      .users = st.users,
      .sessions = st.sessions,
      .tokens = st.tokens,
      .trust_proxy_headers = cfg.trust_proxy_headers,
  });
  h.users = std::make_unique<handlers::UserAdminHandler>(handlers::UserAdminHandler::Deps{
      .security = store,
      .users = st.users,
      .table_permissions = st.table_permissions,
      .groups = st.groups,
      .meta_repo = st.meta,
      .audit_repo = st.audit_log,
  });
  // An installer given in the options wins over the provisioned one. Either way the handler gets a
  // plain pointer and owns nothing, and if neither is set the pointer is null.
  h.setup = std::make_unique<handlers::SetupHandler>(handlers::SetupHandler::Deps{
      .security = store,
      .users = st.users,
      .sessions = st.sessions,
      .trust_proxy_headers = cfg.trust_proxy_headers,
      .installer = options.setup_installer != nullptr ? options.setup_installer : p.installer.get(),
  });
  h.audit_log =
      std::make_unique<handlers::AuditLogHandler>(handlers::AuditLogHandler::Deps{st.audit_log});
  h.groups = std::make_unique<handlers::GroupHandler>(handlers::GroupHandler::Deps{
      .groups = st.groups,
      .group_table_permissions = st.group_table_permissions,
      .users = st.users,
      .meta_repo = st.meta,
      .audit_repo = st.audit_log,
  });
  h.project_settings = std::make_unique<handlers::ProjectSettingsHandler>(
      handlers::ProjectSettingsHandler::Deps{st.project_settings_repo});

  // The guards receive the headless state and the settings store as raw pointers, so both must
  // outlive them.
  a.guards = auth::NewMiddleware(st.sessions, st.tokens, st.users, st.table_permissions,
                                 st.group_table_permissions, st.meta, a.headless.get(), store);
  a.limiter =
      auth::NewIPRateLimiter(cfg.login_rate_limit, cfg.login_rate_window, cfg.trust_proxy_headers);
  // The limiter is created with the limit and window from the configuration. This call then gives
  // it a config drawn from the settings store, where the same two values are only defaults that a
  // stored record may have overridden.
  a.limiter->SetConfig(auth::RateLimitConfigFromSettings(store));
  // The session, user and setup handlers get a const pointer to the store. This one gets the store
  // itself, with its repository and the defaults, so it is able to change the live settings.
  h.security_settings = std::make_unique<handlers::SecuritySettingsHandler>(
      handlers::SecuritySettingsHandler::Deps{*a.settings, st.security_repo, *a.defaults});
  // These initializers carry no names, so their order must follow the order of the members in
  // Deps.
  h.system = std::make_unique<handlers::SystemHandler>(handlers::SystemHandler::Deps{
      *a.headless, st.admin_ui, st.tokens, std::string(version::kVersion)});
}

// Runs after BuildAccessHandlers, because the session lookup below dereferences a.guards, and
// after BuildAccess, which makes the webhook rule.
void BuildRemote(Handlers& h, Access& a, MetaStores& st, const config::ServerConfig& cfg) {
  const security::Store* store = a.settings.get();
  // Remote instances are reached under the webhooks' address rule: link-local
  // never, private and loopback targets while that live setting allows them
  // (a remote on the LAN is the usual case, and the default allows it).
  a.remote_client = remote::NewRemoteClient(*a.webhook_rule);
  // The proxy holds raw pointers to the client, the headless state and the guards. The client is
  // therefore made first and kept in Access, not in a local variable.
  a.remote_proxy = std::make_unique<remote::Proxy>(remote::Proxy::Deps{
      .connections = st.remote_connections,
      .headless = a.headless.get(),
      .session_user =
          [guards = &*a.guards](const http::Request& req) { return guards->SessionUser(req); },
      .enc_key = cfg.enc_key,
      .local_version = std::string(version::kVersion),
      .client = a.remote_client.get(),
  });
  // The switch for plain HTTP is passed as a function, so each call reads the current setting; a
  // bool would freeze the value found at start. The encryption key is the same one the proxy gets,
  // as both work on the same stored connections.
  h.remote =
      std::make_unique<handlers::RemoteConnectionHandler>(handlers::RemoteConnectionHandler::Deps{
          .connections = st.remote_connections,
          .proxy = *a.remote_proxy,
          .client = *a.remote_client,
          .enc_key = cfg.enc_key,
          .enc_key_is_fallback = cfg.enc_key_is_fallback,
          .allow_insecure_http = [store] { return store->Get()->remote_allow_insecure_http; },
          .local_version = std::string(version::kVersion),
          .trust_proxy_headers = cfg.trust_proxy_headers,
      });
}

}  // namespace oxvane::server
