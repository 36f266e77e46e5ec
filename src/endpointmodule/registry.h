#pragma once

// The endpoint modules of the modules directory, loaded once at start: each a
// WebAssembly plug-in answering one method and path pattern under
// /api/v1/endpoint-modules, kept as a pool of kPoolSize ready instances.
//
// The registry never changes after Load and is read without locks. A call
// takes a free instance (waiting for one until the caller's context ends), runs
// the export "handle" under the module's time limit and puts the instance
// back; an instance that trapped, exited or was cut off is rebuilt from the
// module before it returns, so the pool never holds a broken one.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpointmodule/manifest.h"
#include "endpointmodule/services.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/wasm/plugin.h"
#include "metastore/user_repo.h"

namespace oxvane::endpointmodule {

// Instances per module: at most this many calls of one module run at once.
inline constexpr int kPoolSize = 4;

class Module {
 public:
  Module(Manifest manifest, std::string dir);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const Manifest& manifest() const { return manifest_; }
  const std::string& dir() const { return dir_; }
  std::chrono::milliseconds call_timeout() const;

  // Makes the kPoolSize instances one after the other: "instantiate <entry> (pool
  // instance <i>/<n>): ...".
  Status Instantiate(std::string_view wasm, const HostServices& services);

  // Runs "handle" with `input` on behalf of `caller` (null: nobody signed in).
  // Waits for a free instance until `ctx` ends (its error, nothing run); the
  // call runs under `ctx` and the time limit. Failures: "module <id>: call
  // handle: ...".
  Result<std::string> Call(const Context& ctx, std::string_view input,
                           const metastore::User* caller);

 private:
  wasm::Plugin* Take(const Context& ctx, Status* err);
  void Give(wasm::Plugin* p);

  const Manifest manifest_;
  const std::string dir_;
  // Filled by Instantiate while the registry loads, before any call, and left
  // alone until the destructor: no lock. An instance is used only by the call
  // that took it from idle_.
  std::vector<std::unique_ptr<wasm::Plugin>> instances_;
  std::mutex mu_;
  std::condition_variable freed_;    // waited on with mu_
  std::vector<wasm::Plugin*> idle_;  // guarded by mu_; a queue: taken from the front
};

struct MatchResult {
  Module* module;
  std::map<std::string, std::string> params;
};

class Registry {
 public:
  // The first module in load order whose method equals `method` without
  // regard to case and whose pattern matches `path`.
  std::optional<MatchResult> Match(std::string_view method, std::string_view path) const;
  // Every module, in load order (the module directories' names).
  std::vector<Module*> Modules() const;
  size_t Size() const { return modules_.size(); }

  // Adds a module directory; used by Load.
  Status LoadOne(const std::string& dir, const HostServices& services);

 private:
  std::vector<std::unique_ptr<Module>> modules_;
};

// Loads every module directory under `dir` in name order; a module that fails
// to load is logged and skipped. A missing directory gives an empty registry;
// one that cannot be read fails ("read modules dir <dir>: ...").
Result<std::unique_ptr<Registry>> Load(const Context& ctx, const std::string& dir,
                                       const HostServices& services);

}  // namespace oxvane::endpointmodule
