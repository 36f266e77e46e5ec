/*
 * Builds the registry of field-type modules from a directory and settles which module serves a UI
 * type. Load walks the module directories in name order and gives each to LoadOne, which reads the
 * manifest, instantiates the module and compares its priority with the current holder of that
 * type. An ordinary failure costs only that one module, whereas a tie in priority ends the whole
 * load. The registry owns its modules and hands out plain pointers.
 */
#include "modulehost/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/envfile/envfile.h"
#include "modulehost/module_dirs.h"
#include "modulehost/plugin_module.h"

namespace oxvane::modulehost {
namespace {

namespace fs = std::filesystem;

class PluginRegistry final : public LoadedRegistry {
 public:
  Module* Lookup(std::string_view ui_type) const override {
    auto it = modules_.find(ui_type);
    return it == modules_.end() ? nullptr : it->second.get();
  }
  std::vector<Module*> Modules() const override {
    std::vector<Module*> out;
    for (const auto& [ui_type, m] : modules_) out.push_back(m.get());
    return out;
  }
  size_t Size() const override { return modules_.size(); }

  Status LoadOne(const std::string& dir);

 private:
  // One module per UI type. The transparent comparator lets Lookup search with a string_view
  // without building a string.
  std::map<std::string, std::unique_ptr<PluginModule>, std::less<>> modules_;
};

// An ok status does not mean the module was registered: one that loses on priority also returns
// ok, after logging it.
Status PluginRegistry::LoadOne(const std::string& dir) {
  OX_ASSIGN_OR_RETURN(Manifest manifest, LoadManifest(dir));
  // Assets and endpoints find modules by ID, so an ID names one module.
  for (const auto& [ui_type, m] : modules_) {
    // Only modules still registered are compared, so the id of one that lost or was replaced can
    // be used again.
    if (m->GetManifest().id == manifest.id) {
      return Errorf("module id {} is already used by {}", Quote(manifest.id), m->Dir());
    }
  }
  const std::string entry_path = dir + "/" + manifest.backend.entry;
  struct stat st {};
  if (::stat(entry_path.c_str(), &st) != 0) {
    return Errorf("backend entry {}: stat {}: {}", Quote(manifest.backend.entry), entry_path,
                  std::strerror(errno));
  }
  auto module = std::make_unique<PluginModule>(manifest, dir);
  Result<std::string> wasm = envfile::ReadFile(entry_path);
  // Instantiated before priorities are compared, so a broken module with a higher priority cannot
  // push out a working one, nor can it cause a tie.
  Status inst = wasm.ok() ? module->Instantiate(*wasm) : wasm.status();
  if (!inst.ok()) return inst.Wrap(fmt::format("instantiate {}", manifest.backend.entry));

  auto it = modules_.find(manifest.ui_type);
  if (it != modules_.end()) {
    PluginModule& old = *it->second;
    const int64_t old_priority = old.GetManifest().priority;
    // The comparison is with the current holder only. With priorities 1, 5, 1 in load order the
    // third meets 5 and simply loses, whereas 1, 1, 5 fails at the second.
    if (manifest.priority == old_priority) {
      (void)module->Close();
      return Status::Of(
          kErrUITypeConflict,
          fmt::format("modulehost: ui_type {} is claimed by both {} (priority {}) and {} "
                      "(priority {}) -- give one a higher priority or remove it",
                      Quote(manifest.ui_type), old.Dir(), old_priority, dir, manifest.priority));
    }
    if (manifest.priority < old_priority) {
      log::Printf(
          "modulehost: {} (priority {}) loses ui_type {} to {} (priority {}), not registered", dir,
          manifest.priority, Quote(manifest.ui_type), old.Dir(), old_priority);
      if (Status c = module->Close(); !c.ok()) {
        log::Printf("modulehost: closing losing plugin for {}: {}", dir, c);
      }
      return Status();
    }
    log::Printf("modulehost: {} (priority {}) overrides {} (priority {}) for ui_type {}", dir,
                manifest.priority, old.Dir(), old_priority, Quote(manifest.ui_type));
    // A failed close is only logged; the new module takes over regardless.
    if (Status c = old.Close(); !c.ok()) {
      log::Printf("modulehost: closing replaced plugin for {}: {}", old.Dir(), c);
    }
    // The entry must go first because emplace does not replace an existing key. It also destroys
    // `old`, so this has to follow the last use of it.
    modules_.erase(it);
  }
  log::Printf("modulehost: loaded module {} (ui_type={}, version={}) from {}", Quote(manifest.id),
              manifest.ui_type, manifest.version, dir);
  modules_.emplace(manifest.ui_type, std::move(module));
  return Status();
}

}  // namespace

Result<std::unique_ptr<LoadedRegistry>> Load(const Context& ctx, const std::string& dir) {
  (void)ctx;  // start-up work: nothing cancels it
  auto registry = std::make_unique<PluginRegistry>();
  Result<std::optional<std::vector<std::string>>> dirs = ModuleDirectories(dir);
  if (!dirs.ok()) return Errorf("read modules dir {}: {}", dir, dirs.status().message());
  if (!dirs->has_value()) {
    WarnMissingModulesDir("modulehost", dir, "modules", "MODULES_DIR");
    return std::unique_ptr<LoadedRegistry>(std::move(registry));
  }
  for (const std::string& module_dir : **dirs) {
    Status st = registry->LoadOne(module_dir);
    // A tie is passed on unwrapped because its message is already the whole line to log. The
    // modules loaded so far are dropped with the registry.
    if (st.Is(kErrUITypeConflict)) return st;
    if (!st.ok()) log::Printf("modulehost: skipping {}: {}", module_dir, st);
  }
  return std::unique_ptr<LoadedRegistry>(std::move(registry));
}

}  // namespace oxvane::modulehost
