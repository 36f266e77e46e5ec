#include "provisioning/startup.h"

#include <optional>
#include <string>

#include "lib/base/log.h"

namespace oxvane::provisioning {
namespace {

// The handbook is declined: record it, unless it was installed or declined
// before, so that no later start installs it.
void SkipHandbook(const Context& ctx, Installer& installer) {
  if (Status s = installer.SkipManual(ctx); !s.ok()) {
    log::Printf("manualdb: could not record INSTALL_MANUAL=false: {}", s);
  }
  log::Printf("manualdb: INSTALL_MANUAL=false -- built-in handbook not installed");
}

}  // namespace

HandbookStep DecideHandbook(int64_t users_before, bool bootstrapped, bool install_manual) {
  if (users_before > 0) return HandbookStep::kInstall;
  if (!bootstrapped) return HandbookStep::kNone;
  return install_manual ? HandbookStep::kInstall : HandbookStep::kSkip;
}

void RunHandbookStep(const Context& ctx, Installer& installer, HandbookStep step) {
  switch (step) {
    case HandbookStep::kInstall:
      installer.BootstrapManual(ctx);
      return;
    case HandbookStep::kSkip:
      SkipHandbook(ctx, installer);
      return;
    case HandbookStep::kNone:
      return;
  }
}

// The demo workspace of a fresh instance bootstrapped from the environment,
// built through the installer's in-process API. Failures are only logged.
void InstallDemoAtStartup(const Context& ctx, metastore::UserRepo& users,
                          SetupInstaller& installer) {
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

}  // namespace oxvane::provisioning
