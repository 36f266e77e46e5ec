#pragma once

// The view modules of the view-module directory, read once at start and keyed
// by the view type they draw. Each has a browser part (served to signed-in
// users) and may have a WebAssembly part, which is instantiated at start and
// kept, but never called. Fixed after Load; read without locks.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/wasm/plugin.h"
#include "tables/view_check.h"
#include "viewmodule/manifest.h"

namespace oxvane::viewmodule {

class Module final : public tables::ViewModule {
 public:
  Module(Manifest manifest, std::string dir, std::unique_ptr<wasm::Plugin> plugin)
      : manifest_(std::move(manifest)), dir_(std::move(dir)), plugin_(std::move(plugin)) {}

  const Manifest& manifest() const { return manifest_; }
  const std::string& dir() const { return dir_; }
  bool has_backend() const { return plugin_ != nullptr; }

  // The settings checked against the definition schema (none: every key unknown).
  Result<std::map<std::string, std::string>> ValidateConfig(
      const std::map<std::string, std::string>& settings,
      const tables::ViewColumnFacts& facts) const override;

 private:
  const Manifest manifest_;
  const std::string dir_;
  std::unique_ptr<wasm::Plugin> plugin_;
};

class Registry final : public tables::ViewModuleRegistry {
 public:
  const tables::ViewModule* Lookup(std::string_view view_type) const override;
  // The module of that view type, or nullptr.
  const Module* Find(std::string_view view_type) const;
  // The module whose manifest id is `id`, or nullptr.
  const Module* FindByID(std::string_view id) const;
  // Every module, in ascending order of view type.
  std::vector<const Module*> Modules() const;
  size_t Size() const { return modules_.size(); }

  // Adds a module directory; used by Load.
  Status LoadOne(const std::string& dir);

 private:
  std::map<std::string, std::unique_ptr<Module>, std::less<>> modules_;
};

// Loads every module directory under `dir` in name order; the first module of
// a view type keeps it. A module that fails to load is logged and skipped. A
// missing directory gives an empty registry; one that cannot be read fails
// ("read view modules dir <dir>: ...").
Result<std::unique_ptr<Registry>> Load(const Context& ctx, const std::string& dir);

}  // namespace oxvane::viewmodule
