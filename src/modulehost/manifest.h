#pragma once

// The manifest.json of a field-type module.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace oxvane::modulehost {

// The host API version this build implements.
inline constexpr int64_t kHostAPIVersion = 1;

struct ManifestBackend {
  std::string entry;                      // the WebAssembly file, relative to the module directory
  std::vector<std::string> capabilities;  // only "read_related_table" is acted on
  uint32_t memory_limit_pages = 0;        // 0: the runtime's default cap
};

// Carried for the web interface, not checked.
struct ManifestFrontend {
  std::string entry;
  std::string cell_tag;
  std::string edit_tag;
};

struct Manifest {
  std::string id;
  std::string ui_type;
  std::string version;
  int64_t host_api_version = 0;
  int64_t priority = 0;
  ManifestBackend backend;
  ManifestFrontend frontend;

  bool HasCapability(std::string_view c) const;
};

// Decodes a manifest: key names match without regard to case, unknown keys are
// ignored, values of the wrong type fail. Does not check the rules.
Result<Manifest> ParseManifest(std::string_view text);

// Reads, decodes and checks <dir>/manifest.json.
Result<Manifest> LoadManifest(const std::string& dir);

}  // namespace oxvane::modulehost
