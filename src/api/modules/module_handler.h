#pragma once

// The field-type module routes for the web interface: which modules are loaded
// and where their browser entry lies (GET /modules), and the module's browser
// files below the "frontend" directory of its module directory
// (GET /modules/{id}/frontend/*).
//
// Asset serving stays inside that directory: the path is cleaned, symbolic
// links are resolved before the containment check (so a link cannot lead
// elsewhere on the disk), and directories are never listed.
//
// Built once at start; the registry is immutable and read without locks. The
// router requires a signed-in caller.

#include "lib/base/status.h"
#include "lib/http/http.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::handlers {

class ModuleHandler {
 public:
  struct Deps {
    // Null: no modules loaded.
    const modulehost::Registry* modules = nullptr;
  };

  explicit ModuleHandler(Deps deps) : d_(deps) {}

  // GET /modules: {"modules":[...]}, in no particular order.
  Status List(http::Request& req, http::ResponseWriter& w);
  // GET /modules/{id}/frontend/*: the file, "Cache-Control: no-cache", with
  // Last-Modified, conditional requests and byte ranges. Errors: 404
  // `module_not_found`, 400 `invalid_path`; the file serving's own answers are
  // plain text (404 for a missing file or a directory, 400 for a ".." element).
  Status ServeFrontendAsset(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

// The slash-separated path cleaned lexically: repeated slashes, "." elements
// and ".." elements with what they cancel removed ("" gives ".", a rooted
// path stays rooted and cannot climb above "/").
std::string CleanPath(std::string_view path);

}  // namespace oxvane::handlers
