// Provisioning: the installer of the handbook and the demo workspace, and the
// start-up handbook step.

#include "provisioning/startup.h"
#include "server/service_steps.h"

namespace oxvane::server {

void BuildProvisioning(Provisioning& p, MetaStores& st, const Access& a, const DataAccess& d,
                       const Automation& au, const Context& ctx, const config::ServerConfig& cfg,
                       const BuildOptions& options) {
  // Receives the in-process API once the router exists.
  p.installer = std::make_unique<provisioning::Installer>(provisioning::Installer::Deps{
      .manual = {.registrar = *d.sqlite_registrar,
                 .data_source_repo = st.data_source_repo,
                 .meta = st.meta,
                 .views = st.views,
                 .marker = st.manual_marker,
                 .sqlite_data_dir = cfg.sqlite_data_dir},
      .tokens = st.tokens,
      .view_modules = au.view_modules.get(),
  });
  if (!options.provision) return;
  p.installer->DeleteLeftoverDemoTokens(ctx);
  provisioning::RunHandbookStep(
      ctx, *p.installer,
      provisioning::DecideHandbook(a.users_before, a.bootstrapped, cfg.install_manual));
}

}  // namespace oxvane::server
