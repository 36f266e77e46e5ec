/*
 * Lists the subdirectories of a modules directory in a fixed order and words the warning for a
 * directory that does not exist. The caller gets three distinct outcomes: a list, nullopt for an
 * absent directory, or an error.
 */
#include "modulehost/module_dirs.h"

#include <algorithm>
#include <filesystem>

#include "lib/base/log.h"

namespace oxvane::modulehost {

namespace fs = std::filesystem;

Result<std::optional<std::vector<std::string>>> ModuleDirectories(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::optional<std::vector<std::string>>();
  if (ec) return Status::Error(ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Status::Error(ec.message());
    // A separate error code keeps one entry of unknown type from failing the listing; that entry
    // is left out. A link to a directory counts as a directory.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) names.push_back(it->path().filename().string());
  }
  // A failed increment can leave the iterator at its end, which stops the loop before the check
  // inside it, so the error is looked at again.
  if (ec) return Status::Error(ec.message());
  // Directory iteration has no specified order, and the load order decides which of two modules
  // with the same id is kept.
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back((fs::path(dir) / name).string());
  return std::optional(std::move(paths));
}

void WarnMissingModulesDir(std::string_view component, const std::string& dir,
                           std::string_view modules, std::string_view variable) {
  log::Printf(
      "WARNING: {}: {} does not exist, no {} loaded -- set {} to the directory that holds "
      "them",
      component, dir, modules, variable);
}

}  // namespace oxvane::modulehost
