#pragma once

// The manifest.json of an endpoint module.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "modulehost/manifest.h"

namespace oxvane::endpointmodule {

// The host API version this build implements (modulehost's, shared by every
// kind of plug-in).
inline constexpr int64_t kHostAPIVersion = modulehost::kHostAPIVersion;
// The time limit of a call when the manifest names none.
inline constexpr uint64_t kDefaultCallTimeoutMs = 10000;

struct ManifestBackend {
  std::string entry;                      // the WebAssembly file, relative to the module directory
  std::vector<std::string> capabilities;  // host functions granted besides "log"
  uint32_t memory_limit_pages = 0;        // 0: the runtime's default cap
  uint64_t call_timeout_ms = 0;           // 0: kDefaultCallTimeoutMs
};

struct Manifest {
  std::string id;
  std::string path;    // the pattern under /api/v1/endpoint-modules
  std::string method;  // "GET" when the file names none
  std::string version;
  int64_t host_api_version = 0;
  ManifestBackend backend;

  bool Grants(std::string_view capability) const;
};

// Decodes a manifest: keys match exactly or else without regard to case,
// unknown keys are ignored, a value of the wrong type fails. Checks nothing.
Result<Manifest> ParseManifest(std::string_view text);

// Reads, decodes and checks <dir>/manifest.json: "read manifest.json: ...",
// "parse manifest.json: ...", then "id", "path", "backend.entry" required and
// host_api_version 1. An empty method becomes "GET".
Result<Manifest> LoadManifest(const std::string& dir);

}  // namespace oxvane::endpointmodule
