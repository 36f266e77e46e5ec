/*
 * Loads endpoint modules at start and then routes calls to them. Load turns each module directory
 * into a Module by way of LoadOne, which reads the manifest and the WebAssembly file and fills the
 * instance pool. At run time Match picks a module and its path parameters, and Call borrows an
 * instance with Take, runs "handle" and returns the instance with Give. The free list idle_ is the
 * state that concurrent calls share, under mu_, while an instance that has been taken belongs to
 * one call until it is given back.
 */
#include "endpointmodule/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "endpointmodule/host_functions.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/envfile/envfile.h"
#include "modulehost/module_dirs.h"
#include "scripting/path_pattern.h"

namespace oxvane::endpointmodule {
namespace {

namespace fs = std::filesystem;

// How often a caller waiting for an instance looks at its context.
constexpr auto kWaitPoll = std::chrono::milliseconds(20);

}  // namespace

Module::Module(Manifest manifest, std::string dir)
    : manifest_(std::move(manifest)), dir_(std::move(dir)) {}

// Closes the instances whether or not they are in idle_, so no Call may still be running when the
// module goes away.
Module::~Module() {
  for (auto& p : instances_) (void)p->Close();
}

std::chrono::milliseconds Module::call_timeout() const {
  const uint64_t ms = manifest_.backend.call_timeout_ms;
  return std::chrono::milliseconds(ms == 0 ? kDefaultCallTimeoutMs : ms);
}

// On a failure the instances already made stay in instances_ and idle_ stays empty. LoadOne then
// drops the module, and the destructor closes them.
Status Module::Instantiate(std::string_view wasm, const HostServices& services) {
  for (int n = 1; n <= kPoolSize; ++n) {
    wasm::PluginOptions opts{
        .name = manifest_.id,
        .memory_limit_pages = manifest_.backend.memory_limit_pages,
        .timeout = call_timeout(),
        .host_functions = BuildHostFunctions(manifest_, services),
    };
    Result<std::unique_ptr<wasm::Plugin>> p = wasm::Plugin::Create(wasm, std::move(opts));
    if (!p.ok()) {
      return p.status().Wrap(fmt::format("instantiate {} (pool instance {}/{})",
                                         manifest_.backend.entry, n, kPoolSize));
    }
    instances_.push_back(std::move(p).value());
  }
  std::lock_guard lock(mu_);
  // idle_ gets plain pointers, with ownership staying in instances_. Neither container may outlive
  // the other's use of an instance.
  for (auto& p : instances_) idle_.push_back(p.get());
  return Status();
}

wasm::Plugin* Module::Take(const Context& ctx, Status* err) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Tested before the free list, so a caller whose context has ended gets its error even when an
    // instance is free.
    if (Status st = ctx.Err(); !st.ok()) {
      *err = st;
      return nullptr;
    }
    if (!idle_.empty()) {
      wasm::Plugin* p = idle_.front();
      idle_.erase(idle_.begin());
      return p;
    }
    // freed_ is signalled only by Give, not by the end of a context, hence the short waits. With a
    // deadline 5 ms away the wait is cut to 5 ms; otherwise it lasts at most 20 ms before the
    // context is looked at again.
    auto until = std::chrono::steady_clock::now() + kWaitPoll;
    if (std::optional<Context::Clock::time_point> d = ctx.Deadline(); d && *d < until) until = *d;
    freed_.wait_until(lock, until);
  }
}

void Module::Give(wasm::Plugin* p) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(p);
  }
  // One instance came back, so one waiter is enough. Signalling after the lock is released lets
  // that waiter take mu_ at once.
  freed_.notify_one();
}

Result<std::string> Module::Call(const Context& ctx, std::string_view input,
                                 const metastore::User* caller) {
  Status waited;
  // The wait comes before the time limit starts below, so time spent queueing uses up the caller's
  // context but not the module's own limit.
  wasm::Plugin* p = Take(ctx, &waited);
  if (p == nullptr) return waited;
  // Host functions see the request's context bounded by the time limit.
  const Context call_ctx = ctx.WithTimeout(call_timeout());
  // The plug-in call gets the address of this local, so the binding is valid only until Call
  // returns.
  CallBinding binding{caller};
  Result<std::string> out = p->Call(call_ctx, "handle", input, &binding);
  // An error of the kind kErrPluginError leaves the instance as it is; other failures have it
  // rebuilt before it goes back.
  if (!out.ok() && !out.status().Is(wasm::kErrPluginError)) {
    // A trap, an exit or a cut-off left the instance half-run.
    if (Status st = p->Renew(); !st.ok()) {
      log::Printf("endpointmodule[{}]: rebuilding an instance failed: {}", manifest_.id, st);
    }
  }
  Give(p);
  if (!out.ok()) return out.status().Wrap(fmt::format("module {}: call handle", manifest_.id));
  return out;
}

std::optional<MatchResult> Registry::Match(std::string_view method, std::string_view path) const {
  const std::vector<std::string_view> segs = scripting::SplitPattern(path);
  for (const auto& m : modules_) {
    if (!EqualFold(m->manifest().method, method)) continue;
    auto params = scripting::MatchPattern(scripting::SplitPattern(m->manifest().path), segs);
    // The module pointer is borrowed from modules_ and is valid only as long as the registry
    // lives.
    if (params) return MatchResult{m.get(), std::move(*params)};
  }
  return std::nullopt;
}

std::vector<Module*> Registry::Modules() const {
  std::vector<Module*> out;
  for (const auto& m : modules_) out.push_back(m.get());
  return out;
}

Status Registry::LoadOne(const std::string& dir, const HostServices& services) {
  OX_ASSIGN_OR_RETURN(Manifest manifest, LoadManifest(dir));
  const std::string entry_path = (fs::path(dir) / manifest.backend.entry).string();
  struct stat st {};
  if (::stat(entry_path.c_str(), &st) != 0) {
    return Errorf("backend entry {}: stat {}: {}", Quote(manifest.backend.entry), entry_path,
                  std::strerror(errno));
  }
  Result<std::string> wasm = envfile::ReadFile(entry_path);
  if (!wasm.ok()) {
    return wasm.status().Wrap(fmt::format("backend entry {}", Quote(manifest.backend.entry)));
  }
  // Compiling happens with each instance: an engine context belongs to one thread.
  auto module = std::make_unique<Module>(manifest, dir);
  OX_RETURN_IF_ERROR(module->Instantiate(*wasm, services));
  log::Printf("endpointmodule: loaded module {} ({} {}) from {}", Quote(manifest.id),
              manifest.method, manifest.path, dir);
  // Reached only with a full pool, so a module that failed on the way leaves the registry
  // unchanged.
  modules_.push_back(std::move(module));
  return Status();
}

Result<std::unique_ptr<Registry>> Load(const Context& ctx, const std::string& dir,
                                       const HostServices& services) {
  (void)ctx;  // start-up work: nothing cancels it
  auto registry = std::make_unique<Registry>();
  Result<std::optional<std::vector<std::string>>> dirs = modulehost::ModuleDirectories(dir);
  if (!dirs.ok()) return Errorf("read modules dir {}: {}", dir, dirs.status().message());
  if (!dirs->has_value()) {
    modulehost::WarnMissingModulesDir("endpointmodule", dir, "endpoint modules",
                                      "ENDPOINT_MODULES_DIR");
    return registry;
  }
  for (const std::string& module_dir : **dirs) {
    if (Status st = registry->LoadOne(module_dir, services); !st.ok()) {
      log::Printf("endpointmodule: skipping {}: {}", module_dir, st);
    }
  }
  return registry;
}

}  // namespace oxvane::endpointmodule
