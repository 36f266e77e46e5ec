#pragma once

// The seam between the first-run setup endpoint and whatever can provision a
// fresh instance (the built-in handbook, the demo workspace). The setup handler
// asks what is available before it creates the first administrator, and calls
// the installations afterwards under a context that is never cancelled.

#include "lib/base/context.h"
#include "lib/base/status.h"
#include "metastore/user_repo.h"

namespace oxvane::provisioning {

// Implementations must be safe to call from any request thread; the setup
// handler serialises the installations itself, but the availability questions
// may come from concurrent status requests.
class SetupInstaller {
 public:
  virtual ~SetupInstaller() = default;

  // True when the demo workspace can be built on this instance.
  virtual bool DemoAvailable() = 0;
  // Builds the demo workspace on behalf of `admin`; an error when it could not.
  virtual Status InstallDemo(const Context& ctx, const metastore::User& admin) = 0;
  // Installs the built-in handbook once; succeeds without doing anything when it
  // was installed or declined before.
  virtual Status InstallManual(const Context& ctx) = 0;
  // True when the built-in handbook is present in this build.
  virtual bool ManualAvailable() = 0;
  // Records that the handbook was declined, so it is never installed later.
  virtual Status SkipManual(const Context& ctx) = 0;
};

// The installer of a build that can provision nothing: both availabilities are
// false, the installations fail, and declining the handbook has nothing to
// record.
class NoInstaller final : public SetupInstaller {
 public:
  bool DemoAvailable() override { return false; }
  Status InstallDemo(const Context&, const metastore::User&) override {
    return Status::Error("demo data not available in this build");
  }
  Status InstallManual(const Context&) override {
    return Status::Error("the built-in handbook is not available in this build");
  }
  bool ManualAvailable() override { return false; }
  Status SkipManual(const Context&) override { return Status(); }
};

}  // namespace oxvane::provisioning
