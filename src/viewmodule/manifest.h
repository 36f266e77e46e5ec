#pragma once

// The manifest.json of a view module: the view type it draws, its browser part
// and the definition schema of the settings a view of that type carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "modulehost/manifest.h"

namespace oxvane::viewmodule {

// The host API version this build implements (modulehost's, shared by every
// kind of plug-in).
inline constexpr int64_t kHostAPIVersion = modulehost::kHostAPIVersion;

// One setting of a view of the module's type.
struct DefinitionField {
  std::string key;
  std::string type;  // "column_ref", "column_refs", "template_ref", "boolean", "select"
  std::string label;
  bool required = false;
  std::vector<std::string> allowed_field_kinds;
  std::vector<std::string> denied_field_kinds;
  std::vector<std::string> allowed_display_formats;
  std::vector<std::string> denied_display_formats;
  std::vector<std::string> allowed_ui_types;
  std::vector<std::string> denied_ui_types;
  bool require_self_reference_fk = false;
  std::vector<std::string> options;
  std::string default_value;  // "default"; shown only
};

struct ManifestCapabilities {
  bool columns_menu = false;
  bool grouping = false;
};

struct ManifestBackend {
  std::string entry;  // empty: no WebAssembly part
  std::vector<std::string> capabilities;
  uint32_t memory_limit_pages = 0;
};

struct ManifestFrontend {
  std::string entry;     // below frontend/
  std::string view_tag;  // the element that draws the view
};

struct Manifest {
  std::string id;
  std::string view_type;
  std::string version;
  std::string label;
  std::string pagination;  // "infinite", "paged" or "none"
  ManifestCapabilities capabilities;
  int64_t host_api_version = 0;
  // Absent when the manifest names none.
  std::optional<std::vector<DefinitionField>> definition_schema;
  ManifestBackend backend;
  ManifestFrontend frontend;
};

// Decodes a manifest (keys exactly or else without regard to case, unknown
// keys ignored, a value of the wrong type fails). Checks nothing.
Result<Manifest> ParseManifest(std::string_view text);

// Reads, decodes and checks <dir>/manifest.json, first failure wins: "read
// manifest.json: ...", "parse manifest.json: ...", the required keys, the
// pagination, each definition field, the host API version of a backend.
Result<Manifest> LoadManifest(const std::string& dir);

}  // namespace oxvane::viewmodule
