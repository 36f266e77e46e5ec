/*
 * Turns the text of a manifest.json into a Manifest and checks the rules a field-type module must
 * meet. Small readers look up one key each, leave the default in place when it is absent or null,
 * and report a wrong type by key name. ParseManifest chains them and stops at the first error, so
 * it judges types only. LoadManifest adds the file reading, then the required texts, then the host
 * API version, in that order.
 */
#include "modulehost/manifest.h"

#include <algorithm>
#include <limits>

#include <boost/json.hpp>

#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace oxvane::modulehost {
namespace {

namespace bj = boost::json;

// The member whose key equals `key` without regard to case; an exact match wins.
const bj::value* Member(const bj::object& o, std::string_view key) {
  if (auto it = o.find(key); it != o.end()) return &it->value();
  const bj::value* found = nullptr;
  // The loop does not stop at a hit, so the last of several spellings wins: with "ID" and then
  // "Id" present, "id" finds the value of "Id".
  for (const auto& kv : o) {
    if (EqualFold(kv.key(), key)) found = &kv.value();
  }
  return found;
}

// Absent and null both count as success and leave `*out` untouched; a required field is caught
// later by RequireTexts.
Status Text(const bj::object& o, std::string_view key, std::string* out) {
  const bj::value* v = Member(o, key);
  if (v == nullptr || v->is_null()) return Status();
  if (!v->is_string()) return Errorf("{} must be a string", Quote(key));
  *out = std::string(v->get_string());
  return Status();
}

// Accepts both integer forms of the JSON library, the unsigned one only up to the int64 maximum so
// that the cast cannot change the value. A number held as a double is refused, even a whole one.
Result<int64_t> Integer(const bj::value& v, std::string_view key) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.get_uint64());
  }
  return Errorf("{} must be an integer", Quote(key));
}

Status Int(const bj::object& o, std::string_view key, int64_t* out) {
  const bj::value* v = Member(o, key);
  if (v == nullptr || v->is_null()) return Status();
  OX_ASSIGN_OR_RETURN(*out, Integer(*v, key));
  return Status();
}

// A null pointer with an ok status means the key is absent or null. Otherwise the result points
// into `o` and lives no longer than the document.
Result<const bj::object*> Object(const bj::object& o, std::string_view key) {
  const bj::value* v = Member(o, key);
  if (v == nullptr || v->is_null()) return static_cast<const bj::object*>(nullptr);
  if (!v->is_object()) return Errorf("{} must be an object", Quote(key));
  return &v->get_object();
}

Status Backend(const bj::object& o, ManifestBackend* b) {
  OX_RETURN_IF_ERROR(Text(o, "entry", &b->entry));
  if (const bj::value* caps = Member(o, "capabilities"); caps && !caps->is_null()) {
    if (!caps->is_array()) return Errorf("\"capabilities\" must be a list of strings");
    for (const bj::value& c : caps->get_array()) {
      if (!c.is_string()) return Errorf("\"capabilities\" must be a list of strings");
      b->capabilities.emplace_back(c.get_string());
    }
  }
  if (const bj::value* pages = Member(o, "memory_limit_pages"); pages && !pages->is_null()) {
    Result<int64_t> n = Integer(*pages, "memory_limit_pages");
    // The range is checked before narrowing: 4294967296 would otherwise become 0, which means the
    // default cap. A wrong type and a value out of range share one message.
    if (!n.ok() || *n < 0 || *n > int64_t(std::numeric_limits<uint32_t>::max())) {
      return Errorf("\"memory_limit_pages\" must be an unsigned 32-bit integer");
    }
    b->memory_limit_pages = static_cast<uint32_t>(*n);
  }
  return Status();
}

}  // namespace

bool Manifest::HasCapability(std::string_view c) const {
  return std::find(backend.capabilities.begin(), backend.capabilities.end(), c) !=
         backend.capabilities.end();
}

Result<Manifest> ParseManifest(std::string_view text) {
  // `doc` owns the tree that `o`, `backend` and `frontend` point into, so it must stay alive until
  // the end; the texts are copied into `m`.
  OX_ASSIGN_OR_RETURN(json::Value doc, json::Parse(text));
  if (!doc.is_object()) return Errorf("the manifest must be a JSON object");
  const bj::object& o = doc.get_object();
  Manifest m;
  OX_RETURN_IF_ERROR(Text(o, "id", &m.id));
  OX_RETURN_IF_ERROR(Text(o, "ui_type", &m.ui_type));
  OX_RETURN_IF_ERROR(Text(o, "version", &m.version));
  OX_RETURN_IF_ERROR(Int(o, "host_api_version", &m.host_api_version));
  OX_RETURN_IF_ERROR(Int(o, "priority", &m.priority));
  OX_ASSIGN_OR_RETURN(const bj::object* backend, Object(o, "backend"));
  if (backend != nullptr) OX_RETURN_IF_ERROR(Backend(*backend, &m.backend));
  OX_ASSIGN_OR_RETURN(const bj::object* frontend, Object(o, "frontend"));
  if (frontend != nullptr) {
    OX_RETURN_IF_ERROR(Text(*frontend, "entry", &m.frontend.entry));
    OX_RETURN_IF_ERROR(Text(*frontend, "cell_tag", &m.frontend.cell_tag));
    OX_RETURN_IF_ERROR(Text(*frontend, "edit_tag", &m.frontend.edit_tag));
  }
  return m;
}

Status RequireTexts(std::initializer_list<RequiredText> fields) {
  for (const RequiredText& f : fields) {
    // An absent key and an explicit "" look the same here, since both leave the text empty.
    if (f.value.empty()) return Errorf("manifest.json: {} is required", Quote(f.key));
  }
  return Status();
}

Status CheckHostAPIVersion(int64_t version) {
  // Only an exact match passes. A manifest without the key keeps the default 0 and is refused as
  // version 0.
  if (version == kHostAPIVersion) return Status();
  return Errorf("manifest.json: host_api_version {} not supported by this build (expects {})",
                version, kHostAPIVersion);
}

Result<Manifest> LoadManifest(const std::string& dir) {
  OX_ASSIGN_OR_RETURN(Manifest m, ReadManifestFile(dir, &ParseManifest));
  // The texts come before the version, so "{}" is reported as lacking its id and not as having
  // version 0.
  OX_RETURN_IF_ERROR(
      RequireTexts({{"id", m.id}, {"ui_type", m.ui_type}, {"backend.entry", m.backend.entry}}));
  OX_RETURN_IF_ERROR(CheckHostAPIVersion(m.host_api_version));
  return m;
}

}  // namespace oxvane::modulehost
