/*
 * Turns the text of a module's manifest.json into a Manifest in two stages. ParseManifest only
 * decodes, so it fails on bad JSON, wrong types and numbers out of range. LoadManifest hands it to
 * modulehost as the parser, then checks the required texts and the host API version and fills in
 * the default method. Limits left at zero stay zero in the result.
 */
#include "endpointmodule/manifest.h"

#include <algorithm>
#include <limits>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "modulehost/manifest.h"
#include "wire/json_body.h"

namespace oxvane::endpointmodule {
namespace {

Status WrongType(std::string_view key) { return Errorf("{} has the wrong JSON type", Quote(key)); }

}  // namespace

bool Manifest::Grants(std::string_view capability) const {
  return std::find(backend.capabilities.begin(), backend.capabilities.end(), capability) !=
         backend.capabilities.end();
}

Result<Manifest> ParseManifest(std::string_view text) {
  OX_ASSIGN_OR_RETURN(json::Value doc, json::Parse(text));
  // A document that is just null passes this test too; an array, a string or a number does not.
  if (!doc.is_object() && !doc.is_null()) return Errorf("the manifest must be a JSON object");
  const wire::BodyFields f(std::move(doc));
  Manifest m;
  if (!f.Get("id", &m.id)) return WrongType("id");
  if (!f.Get("path", &m.path)) return WrongType("path");
  if (!f.Get("method", &m.method)) return WrongType("method");
  if (!f.Get("version", &m.version)) return WrongType("version");
  if (!f.Get("host_api_version", &m.host_api_version)) return WrongType("host_api_version");
  wire::BodyFields backend;
  if (!f.Get("backend", &backend)) return WrongType("backend");
  ManifestBackend& b = m.backend;
  if (!backend.Get("entry", &b.entry)) return WrongType("backend.entry");
  if (!backend.Get("capabilities", &b.capabilities)) return WrongType("backend.capabilities");
  int64_t pages = 0, timeout = 0;
  // Read as a signed 64-bit number first, so that -1 or 4294967296 is refused here and cannot wrap
  // in the cast to uint32_t below.
  if (!backend.Get("memory_limit_pages", &pages) || pages < 0 ||
      pages > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return Errorf("\"backend.memory_limit_pages\" must be an unsigned 32-bit integer");
  }
  if (!backend.Get("call_timeout_ms", &timeout) || timeout < 0) {
    return Errorf("\"backend.call_timeout_ms\" must be an unsigned integer");
  }
  b.memory_limit_pages = static_cast<uint32_t>(pages);
  b.call_timeout_ms = static_cast<uint64_t>(timeout);
  return m;
}

Result<Manifest> LoadManifest(const std::string& dir) {
  OX_ASSIGN_OR_RETURN(Manifest m, modulehost::ReadManifestFile(dir, &ParseManifest));
  OX_RETURN_IF_ERROR(modulehost::RequireTexts(
      {{"id", m.id}, {"path", m.path}, {"backend.entry", m.backend.entry}}));
  OX_RETURN_IF_ERROR(modulehost::CheckHostAPIVersion(m.host_api_version));
  // ParseManifest leaves a missing method empty, so code that calls it directly does not see this
  // default.
  if (m.method.empty()) m.method = "GET";
  return m;
}

}  // namespace oxvane::endpointmodule
