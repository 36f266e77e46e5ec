#pragma once

// Loading the field-type modules of the modules directory at start.

#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "modulehost/manifest.h"
#include "modulehost/module.h"

namespace oxvane::modulehost {

// Two modules claim one UI type with the same priority. The error's message is
// the whole line to log as fatal.
inline const ErrorKind kErrUITypeConflict{"ui_type claimed twice with equal priority"};

// The registry with its count, for the start-up log line.
class LoadedRegistry : public Registry {
 public:
  virtual size_t Size() const = 0;
};

// Loads every module directory under `dir` in name order. Modules that fail to
// load are logged and skipped. Fails when the directory cannot be listed (a
// missing one gives an empty registry) and, with kErrUITypeConflict, on a tie.
Result<std::unique_ptr<LoadedRegistry>> Load(const Context& ctx, const std::string& dir);

}  // namespace oxvane::modulehost
