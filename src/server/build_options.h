#pragma once

#include "provisioning/installer.h"

namespace oxvane::server {

// What a caller other than the server's own start changes in the build.
struct BuildOptions {
  // The start-up provisioning: the demo's leftover tokens are removed and the
  // handbook step runs. Tests that drive provisioning themselves turn it off.
  bool provision = true;
  // The installer of the first-run setup; null: the one built here.
  provisioning::SetupInstaller* setup_installer = nullptr;
};

}  // namespace oxvane::server
