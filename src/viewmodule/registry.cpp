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
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("backend entry {}: stat {}: {}", Quote(m.backend.entry), path,
                  std::strerror(errno));
  }
  Result<std::string> wasm = envfile::ReadFile(path);
  if (!wasm.ok())
    return wasm.status().Wrap(fmt::format("backend entry {}", Quote(m.backend.entry)));
  using wasm::FuncType;
  using wasm::ValType;
  const std::string id = m.id;
  wasm::PluginOptions opts{
      .name = m.id,
      .memory_limit_pages = m.backend.memory_limit_pages,
      .timeout = kStartLimit,
      .host_functions = {{"log", FuncType{{ValType::kI64}, {}},
                          [id](wasm::HostCall& call,
                               std::span<const uint64_t> a) -> Result<uint64_t> {
                            Result<std::string> msg = call.memory().ReadBlock(a[0]);
                            if (msg.ok()) {
                              log::Printf("viewmodule[{}]: {}", id, *msg);
                            } else {
                              log::Printf("viewmodule[{}]: log call with unreadable message: {}",
                                          id, msg.status());
                            }
                            return uint64_t{0};
                          }}},
  };
  Result<std::unique_ptr<wasm::Plugin>> p = wasm::Plugin::Create(*wasm, std::move(opts));
  if (!p.ok()) return p.status().Wrap(fmt::format("instantiate {}", m.backend.entry));
  return p;
}

}  // namespace

Result<std::map<std::string, std::string>> Module::ValidateConfig(
    const std::map<std::string, std::string>& settings,
    const tables::ViewColumnFacts& facts) const {
  static const std::vector<DefinitionField> kNone;
  return ValidateModuleConfig(manifest_.definition_schema ? *manifest_.definition_schema : kNone,
                              settings, facts);
}

const tables::ViewModule* Registry::Lookup(std::string_view view_type) const {
  return Find(view_type);
}

const Module* Registry::Find(std::string_view view_type) const {
  auto it = modules_.find(view_type);
  return it == modules_.end() ? nullptr : it->second.get();
}

const Module* Registry::FindByID(std::string_view id) const {
  for (const auto& [type, m] : modules_) {
    if (m->manifest().id == id) return m.get();
  }
  return nullptr;
}

std::vector<const Module*> Registry::Modules() const {
  std::vector<const Module*> out;
  for (const auto& [type, m] : modules_) out.push_back(m.get());
  return out;
}

Status Registry::LoadOne(const std::string& dir) {
  OX_ASSIGN_OR_RETURN(Manifest m, LoadManifest(dir));
  if (const Module* old = Find(m.view_type)) {
    log::Printf("viewmodule: {} loses view_type {} to already-loaded {}, not registered", dir,
                Quote(m.view_type), old->dir());
    return Status();
  }
  std::unique_ptr<wasm::Plugin> plugin;
  if (!m.backend.entry.empty()) {
    OX_ASSIGN_OR_RETURN(plugin, InstantiateBackend(dir, m));
  }
  log::Printf("viewmodule: loaded module {} (view_type={}, version={}, backend={}) from {}",
              Quote(m.id), m.view_type, m.version, plugin != nullptr, dir);
  std::string type = m.view_type;
  modules_.emplace(std::move(type), std::make_unique<Module>(std::move(m), dir, std::move(plugin)));
  return Status();
}

Result<std::unique_ptr<Registry>> Load(const Context& ctx, const std::string& dir) {
  (void)ctx;  // start-up work: nothing cancels it
  auto registry = std::make_unique<Registry>();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    log::Printf("viewmodule: {} does not exist, no view modules loaded", dir);
    return registry;
  }
  if (ec) return Errorf("read view modules dir {}: {}", dir, ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Errorf("read view modules dir {}: {}", dir, ec.message());
    std::error_code type_ec;
    if (it->is_directory(type_ec)) names.push_back(it->path().filename().string());
  }
  if (ec) return Errorf("read view modules dir {}: {}", dir, ec.message());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string module_dir = (fs::path(dir) / name).string();
    if (Status st = registry->LoadOne(module_dir); !st.ok()) {
      log::Printf("viewmodule: skipping {}: {}", module_dir, st);
    }
  }
  return registry;
}

}  // namespace oxvane::viewmodule
