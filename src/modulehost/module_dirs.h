#pragma once

// The module directories of a modules directory, as every kind of plug-in
// module (field types, views, endpoints) finds them at start.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace oxvane::modulehost {

// The paths of the subdirectories of `dir` in ascending name order (plain
// files left out); nullopt when `dir` does not exist; the cause when it cannot
// be listed.
Result<std::optional<std::vector<std::string>>> ModuleDirectories(const std::string& dir);

// Logs the one warning line of a missing modules directory: "WARNING:
// <component>: <dir> does not exist, no <modules> loaded -- set <variable> to
// the directory that holds them".
void WarnMissingModulesDir(std::string_view component, const std::string& dir,
                           std::string_view modules, std::string_view variable);

}  // namespace oxvane::modulehost
