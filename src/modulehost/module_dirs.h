#pragma once

// The module directories of a modules directory, as every kind of plug-in
// module (field types, views, endpoints) finds them at start.

#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"

namespace oxvane::modulehost {

// The paths of the subdirectories of `dir` in ascending name order (plain
// files left out); nullopt when `dir` does not exist; the cause when it cannot
// be listed.
Result<std::optional<std::vector<std::string>>> ModuleDirectories(const std::string& dir);

}  // namespace oxvane::modulehost
