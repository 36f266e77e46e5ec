#pragma once

// The first-run installer: the one object through which the setup endpoint
// and start-up install the two optional extras of a fresh instance, the
// built-in handbook and the demo workspace. The demo workspace is built by
// the demo seeder through the system's own API, called in process with a
// temporary API token of the new administrator.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/status.h"
#include "lib/http/http.h"
#include "metastore/api_token_repo.h"
#include "metastore/user_repo.h"
#include "provisioning/handbook.h"
#include "tables/view_check.h"

namespace oxvane::provisioning {

// The seam between the first-run setup endpoint and whatever can provision a
// fresh instance. The setup handler asks what is available before it creates
// the first administrator, and calls the installations afterwards under a
// context that is never cancelled.
//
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

// What one run of the demo seeder tells the installer.
struct DemoOutcome {
  Status status;        // the error that aborted the run, or OK
  int64_t created = 0;  // objects the run created (not those found or updated)
  std::vector<std::string> problems;
  std::chrono::milliseconds elapsed{0};
};

// Runs the demo seeder once against `api`, served in process on the calling
// thread, authenticated with the bearer `token`; the seeder's printed report
// is appended to `*report`.
using DemoSeeder = std::function<DemoOutcome(const Context& ctx, http::Handler api,
                                             const std::string& token, std::string* report)>;

// The demo seeder of this build (demo::Run over demo::HandlerClient).
DemoOutcome RunDemoSeeder(const Context& ctx, http::Handler api, const std::string& token,
                          std::string* report);

// The view types whose modules the demo workspace's saved views need, in the
// order they are checked.
inline constexpr std::array<std::string_view, 6> kDemoViewTypes = {
    "kanban", "calendar", "gantt", "wiki", "cms", "documents"};

// The name of the temporary token of a demo installation.
inline constexpr std::string_view kDemoTokenName = "Demo installation (temporary)";

// "3.204s", "850ms", "1m2.5s", "1h0m0s", "0s": a duration of whole
// milliseconds as the demo summary prints it.
std::string FormatElapsed(std::chrono::milliseconds d);

class Installer final : public SetupInstaller {
 public:
  struct Deps {
    HandbookDeps manual;
    metastore::ApiTokenRepo& tokens;
    // Null: no view modules, so no demo.
    const tables::ViewModuleRegistry* view_modules = nullptr;
    Handbook handbook = Handbook::Embedded();
    // Null: no demo seeder.
    DemoSeeder seed = RunDemoSeeder;
    // Pauses between the attempts to delete the temporary token, and how
    // they are waited (null: on the calling thread).
    std::vector<std::chrono::milliseconds> delete_retry_pauses = {std::chrono::milliseconds(100),
                                                                  std::chrono::milliseconds(500)};
    std::function<void(std::chrono::milliseconds)> sleep;
  };

  explicit Installer(Deps deps) : d_(std::move(deps)) {}
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // The in-process API (the router wrapped in error scrubbing); set once,
  // after the router is built.
  void SetHandler(http::Handler handler);

  // True when the handler is set, the view-module registry is present and it
  // holds a module for every type of kDemoViewTypes.
  bool DemoAvailable() override;
  // Runs the seeder as `admin` through a temporary token, which is deleted on
  // every way out (retried when the deletion fails). Errors: "demo data not
  // available: API router not wired", "generate token: ...", "create temporary
  // token: ...", and an aborted run's own error.
  Status InstallDemo(const Context& ctx, const metastore::User& admin) override;
  // Deletes every token named kDemoTokenName: at start no installation is
  // running, so any such token is one whose deletion failed or never ran (the
  // process ended during a run). Logs what it deleted and a failure; never
  // fails the start.
  void DeleteLeftoverDemoTokens(const Context& ctx);
  // Installs the handbook unless it was handled before; logs when it did.
  Status InstallManual(const Context& ctx) override;
  bool ManualAvailable() override { return d_.handbook.Available(); }
  Status SkipManual(const Context& ctx) override;

  // The handbook step of start-up (Handbook::Bootstrap).
  void BootstrapManual(const Context& ctx) { d_.handbook.Bootstrap(ctx, d_.manual); }

 private:
  std::optional<http::Handler> Handler();
  void DeleteToken(const std::string& id, const std::string& user_id);

  Deps d_;  // set at construction and only read: no lock
  std::mutex mu_;
  std::optional<http::Handler> handler_;  // guarded by mu_
};

}  // namespace oxvane::provisioning
