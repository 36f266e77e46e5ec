#pragma once

// The view-module routes for signed-in users: GET /view-modules lists the
// loaded modules with their settings schema and the URL of their browser
// script; GET /view-modules/{id}/frontend/* serves the files below a module's
// frontend/ directory; GET /view-modules/kit.js serves the helpers modules
// share, built into the executable.
//
// Built once at start and shared by every request thread; keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "lib/base/status.h"
#include "lib/http/http.h"
#include "lib/json/record.h"
#include "viewmodule/registry.h"

namespace oxvane::handlers {

class ViewModuleHandler {
 public:
  struct Deps {
    const viewmodule::Registry& registry;
  };
  explicit ViewModuleHandler(Deps deps) : d_(deps) {}

  // GET /view-modules: {"view_modules": [...]}.
  Status List(http::Request& req, http::ResponseWriter& w);
  // GET /view-modules/{id}/frontend/*: the file with "Cache-Control"
  // "no-cache". An unknown id answers 404 `module_not_found`; an empty rest,
  // or a target that leaves frontend/ once symbolic links are resolved, 400
  // `invalid_path`; a directory or a missing file the plain 404.
  Status ServeFrontendAsset(http::Request& req, http::ResponseWriter& w);
  // GET /view-modules/kit.js: the view-module kit, served as a module's
  // browser files are (same type, "Cache-Control" "no-cache", ranges).
  Status ServeKit(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
