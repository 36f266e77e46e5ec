#pragma once

// What start-up provisions on its own, before the listener opens: the
// built-in handbook step and the demo workspace of an instance bootstrapped
// from the environment. Failures here are logged, never fatal.

#include <cstdint>

#include "lib/base/context.h"
#include "metastore/user_repo.h"
#include "provisioning/installer.h"

namespace oxvane::provisioning {

// What the start-up handbook step does, given the number of users counted
// before the first administrator was bootstrapped, whether that bootstrap
// happened now (no users, ADMIN_EMAIL and ADMIN_PASSWORD both set) and
// INSTALL_MANUAL.
enum class HandbookStep {
  kInstall,  // install unless installed or declined before
  kSkip,     // record the handbook as declined
  kNone,     // leave it to the first-run setup
};
HandbookStep DecideHandbook(int64_t users_before, bool bootstrapped, bool install_manual);

// Carries out `step`: installing goes through the installer's handbook
// (logged, never fatal); declining records the marker (unless it was
// installed or declined before) so that no later start installs the handbook.
void RunHandbookStep(const Context& ctx, Installer& installer, HandbookStep step);

// The demo workspace of a fresh instance bootstrapped from the environment,
// built through the installer for the first administrator.
void InstallDemoAtStartup(const Context& ctx, metastore::UserRepo& users,
                          SetupInstaller& installer);

}  // namespace oxvane::provisioning
