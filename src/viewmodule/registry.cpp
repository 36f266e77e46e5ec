/*
 * Builds the table of view modules at start and answers lookups in it. Load lists the module
 * directories and hands each to LoadOne, which reads the manifest, starts the WebAssembly part if
 * there is one and files the module under its view type. A module's own failure is logged and
 * passed over, so only an unreadable directory fails the load as a whole. Saved settings reach
 * ValidateModuleConfig through the module found for their view type.
 */
#include "viewmodule/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/envfile/envfile.h"
#include "modulehost/module_dirs.h"
#include "modulehost/plugin_module.h"
#include "viewmodule/module_config.h"

namespace oxvane::viewmodule {
namespace {

namespace fs = std::filesystem;

// The WebAssembly part is never called; its start function still has to end.
constexpr std::chrono::milliseconds kStartLimit{10000};

Result<std::unique_ptr<wasm::Plugin>> InstantiateBackend(const std::string& dir,
                                                         const Manifest& m) {
  const std::string path = (fs::path(dir) / m.backend.entry).string();
  struct stat st {};
  // Tested apart from reading so that the message can give both the full path and the system's
  // reason.
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("backend entry {}: stat {}: {}", Quote(m.backend.entry), path,
                  std::strerror(errno));
  }
  Result<std::string> wasm = envfile::ReadFile(path);
  if (!wasm.ok())
    return wasm.status().Wrap(fmt::format("backend entry {}", Quote(m.backend.entry)));
  // The manifest's memory limit is passed on as it stands, 0 if it names none.
  wasm::PluginOptions opts{
      .name = m.id,
      .memory_limit_pages = m.backend.memory_limit_pages,
      .timeout = kStartLimit,
      .host_functions = {modulehost::LogHostFunction("viewmodule", m.id)},
  };
  Result<std::unique_ptr<wasm::Plugin>> p = wasm::Plugin::Create(*wasm, std::move(opts));
  if (!p.ok()) return p.status().Wrap(fmt::format("instantiate {}", m.backend.entry));
  return p;
}

}  // namespace

Result<std::map<std::string, std::string>> Module::ValidateConfig(
    const std::map<std::string, std::string>& settings,
    const tables::ViewColumnFacts& facts) const {
  // A module without a schema is checked against this empty list: empty settings pass and any key
  // is refused. Being static, it can be passed by reference like the real schema.
  static const std::vector<DefinitionField> kNone;
  return ValidateModuleConfig(manifest_.definition_schema ? *manifest_.definition_schema : kNone,
                              settings, facts);
}

const tables::ViewModule* Registry::Lookup(std::string_view view_type) const {
  return Find(view_type);
}

const Module* Registry::Find(std::string_view view_type) const {
  // The map's transparent comparison lets the view be searched for without building a string.
  auto it = modules_.find(view_type);
  return it == modules_.end() ? nullptr : it->second.get();
}

const Module* Registry::FindByID(std::string_view id) const {
  for (const auto& [type, m] : modules_) {
    // LoadOne compares view types, not ids, so of two modules with one id the first in view type
    // order is returned.
    if (m->manifest().id == id) return m.get();
  }
  return nullptr;
}

std::vector<const Module*> Registry::Modules() const {
  std::vector<const Module*> out;
  // The pointers stay owned by the registry and must not outlive it.
  for (const auto& [type, m] : modules_) out.push_back(m.get());
  return out;
}

Status Registry::LoadOne(const std::string& dir) {
  OX_ASSIGN_OR_RETURN(Manifest m, LoadManifest(dir));
  // Comes before the backend is started, so the module that loses never runs its start function.
  // The result is success, which keeps Load from logging it as skipped as well.
  if (const Module* old = Find(m.view_type)) {
    log::Printf("viewmodule: {} loses view_type {} to already-loaded {}, not registered", dir,
                Quote(m.view_type), old->dir());
    return Status();
  }
  std::unique_ptr<wasm::Plugin> plugin;
  if (!m.backend.entry.empty()) {
    // A failure returns before anything is registered, leaving the view type free for a later
    // directory.
    OX_ASSIGN_OR_RETURN(plugin, InstantiateBackend(dir, m));
  }
  log::Printf("viewmodule: loaded module {} (view_type={}, version={}, backend={}) from {}",
              Quote(m.id), m.view_type, m.version, plugin != nullptr, dir);
  // Copied first because the manifest is moved in the same call that needs the key, and the order
  // in which arguments are evaluated is not fixed.
  std::string type = m.view_type;
  modules_.emplace(std::move(type), std::make_unique<Module>(std::move(m), dir, std::move(plugin)));
  return Status();
}

Result<std::unique_ptr<Registry>> Load(const Context& ctx, const std::string& dir) {
  (void)ctx;  // start-up work: nothing cancels it
  auto registry = std::make_unique<Registry>();
  Result<std::optional<std::vector<std::string>>> dirs = modulehost::ModuleDirectories(dir);
  if (!dirs.ok()) return Errorf("read view modules dir {}: {}", dir, dirs.status().message());
  // No list at all means the directory is missing, which is only warned about; an empty list
  // simply runs the loop zero times.
  if (!dirs->has_value()) {
    modulehost::WarnMissingModulesDir("viewmodule", dir, "view modules", "VIEW_MODULES_DIR");
    return registry;
  }
  for (const std::string& module_dir : **dirs) {
    if (Status st = registry->LoadOne(module_dir); !st.ok()) {
      log::Printf("viewmodule: skipping {}: {}", module_dir, st);
    }
  }
  return registry;
}

}  // namespace oxvane::viewmodule
