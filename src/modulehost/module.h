#pragma once

// What the rest of the system sees of the field-type plug-in modules: a registry
// of modules by UI type and the calls into one module. The WebAssembly runtime
// behind it lives in lib/wasm; callers never see it.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/status.h"

namespace oxvane::modulehost {

struct Manifest;

// Reads related rows for a module's "read_related_table" host call. Each
// computed-column kind that reads related rows implements it and binds it for
// one "evaluate_batch" call. The map is keyed by printed key (query::PrintedKey).
class QueryProvider {
 public:
  virtual ~QueryProvider() = default;
  virtual Result<std::map<std::string, boost::json::value>> ReadKeyedValues(
      const Context& ctx, const std::vector<boost::json::value>& keys) = 0;
};

// One loaded field-type module. Calls are serialised by the module's own lock.
class Module {
 public:
  virtual ~Module() = default;
  virtual const Manifest& GetManifest() const = 0;
  // The directory the module was loaded from; "" for modules that have none.
  virtual std::string Dir() const { return {}; }
  // True when the module's WebAssembly code exports a function of that name.
  virtual bool HasFunction(std::string_view export_name) const = 0;
  // Runs the export with `input` as its input bytes; no query provider is bound.
  virtual Result<std::string> Call(std::string_view export_name, std::string_view input) = 0;
  // Runs the export with `provider` bound for "read_related_table".
  virtual Result<std::string> CallWithQueryProvider(const Context& ctx,
                                                    std::string_view export_name,
                                                    std::string_view input,
                                                    QueryProvider& provider) = 0;
};

// The field-type modules by UI type; built once at start, read without locks.
// Callers holding no registry (nullptr) treat that as a registry without modules.
class Registry {
 public:
  virtual ~Registry() = default;
  // The module registered under `ui_type`, the text of its manifest's
  // ui_type (a plug-in's own type, a built-in one it takes over, or a field
  // kind such as "formula" whose evaluation it takes over), or nullptr.
  virtual Module* Lookup(std::string_view ui_type) const = 0;
  virtual std::vector<Module*> Modules() const = 0;
};

}  // namespace oxvane::modulehost
