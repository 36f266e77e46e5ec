#pragma once

// The manifest.json of a field-type module, and the loading steps every kind
// of plug-in (field types, views, endpoints) takes with its own manifest.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/envfile/envfile.h"

namespace oxvane::modulehost {

// The host API version this build implements, for every kind of plug-in.
inline constexpr int64_t kHostAPIVersion = 1;

// Reads <dir>/manifest.json and decodes it with `parse`. Errors: "read
// manifest.json: <cause>", "parse manifest.json: <the decoder's error>".
template <typename M>
Result<M> ReadManifestFile(const std::string& dir, Result<M> (*parse)(std::string_view)) {
  OX_ASSIGN_OR_RETURN_WRAP(std::string text, envfile::ReadFile(dir + "/manifest.json"),
                           "read manifest.json");
  Result<M> parsed = parse(text);
  if (!parsed.ok()) return parsed.status().Wrap("parse manifest.json");
  return parsed;
}

// A text a manifest must not leave empty, by its key ("backend.entry").
struct RequiredText {
  std::string_view key;
  const std::string& value;
};
// "manifest.json: \"<key>\" is required" for the first of `fields` left
// empty, in their order.
Status RequireTexts(std::initializer_list<RequiredText> fields);

// "manifest.json: host_api_version <version> not supported by this build
// (expects 1)" unless `version` is kHostAPIVersion.
Status CheckHostAPIVersion(int64_t version);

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
