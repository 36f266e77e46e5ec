// Provisioning: the installer of the handbook and the demo workspace, and the
// start-up handbook step.

#include "provisioning/startup.h"
#include "server/service_steps.h"

namespace oxvane::server {

void BuildProvisioning(Services& s, const Context& ctx, const config::ServerConfig& cfg,
                       const BuildOptions& options) {
  // Receives the in-process API once the router exists.
  s.installer = std::make_unique<provisioning::Installer>(provisioning::Installer::Deps{
      .manual = {.registrar = *s.sqlite_registrar,
                 .data_source_repo = s.data_source_repo,
                 .meta = s.meta,
                 .views = s.views,
                 .marker = s.manual_marker,
                 .sqlite_data_dir = cfg.sqlite_data_dir},
      .tokens = s.tokens,
      .view_modules = s.view_modules.get(),
  });
  if (!options.provision) return;
  s.installer->DeleteLeftoverDemoTokens(ctx);
  provisioning::RunHandbookStep(
      ctx, *s.installer,
      provisioning::DecideHandbook(s.users_before, s.bootstrapped, cfg.install_manual));
}

}  // namespace oxvane::server
