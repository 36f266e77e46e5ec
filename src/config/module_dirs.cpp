/*
 * Finds the plug-in module directories, preferring a set variable, then the relative default, then
 * the installed tree derived from the executable's own path.
 */
#include "config/module_dirs.h"

#include <filesystem>
#include <system_error>

#include "config/env.h"

namespace oxvane::config {

namespace fs = std::filesystem;

namespace {

bool IsDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::string InstalledModulesRoot() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  // Two steps up from the file: /usr/local/bin/oxvane gives /usr/local/share/oxvane/modules.
  return (exe.parent_path().parent_path() / "share" / "oxvane" / "modules").string();
}

std::string ModuleDir(std::string_view var, const std::string& relative_default,
                      const std::string& installed_root) {
  std::string set = GetEnv(var, "");
  if (!set.empty()) return set;
  if (IsDirectory(relative_default) || installed_root.empty()) return relative_default;
  // "./modules/views" contributes "views"; a default ending in a slash would contribute an empty
  // name.
  fs::path installed = fs::path(installed_root) / fs::path(relative_default).filename();
  if (IsDirectory(installed)) return installed.string();
  return relative_default;
}

}  // namespace oxvane::config
