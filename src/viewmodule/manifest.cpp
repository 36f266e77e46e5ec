/*
 * Turns the text of a view module's manifest.json into a Manifest and decides whether the module
 * may be used. ParseManifest only decodes, handing each definition_schema entry to ParseField.
 * LoadManifest reads the file through modulehost with ParseManifest as the decoder, then applies
 * the rules, using CheckField for each setting. Each step returns at its first failure, so the
 * order of the checks settles which message a manifest with several faults gets.
 */
#include "viewmodule/manifest.h"

#include <limits>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "modulehost/manifest.h"
#include "wire/json_body.h"

namespace oxvane::viewmodule {
namespace {

// Callers pass either the faulty key itself or the object around it: a bad "id" is reported as
// "id", a bad "grouping" as "capabilities".
Status WrongType(std::string_view key) { return Errorf("{} has the wrong JSON type", Quote(key)); }

bool IsPagination(std::string_view p) { return p == "infinite" || p == "paged" || p == "none"; }

// Must agree with the branches of ValidateModuleConfig. A type added only here would load, but
// every value given to such a setting would then be refused as unsupported.
bool IsFieldType(std::string_view t) {
  return t == "column_ref" || t == "template_ref" || t == "boolean" || t == "select" ||
         t == "column_refs";
}

Result<DefinitionField> ParseField(const json::Value& v) {
  // A null entry gets past this test as an object does; a field whose key stays empty is left for
  // CheckField to refuse.
  if (!v.is_object() && !v.is_null()) return WrongType("definition_schema");
  const wire::BodyFields f(v);
  DefinitionField d;
  struct List {
    const char* key;
    std::vector<std::string>* out;
  };
  // The pointers lead into the local field, so the table is of use only until it is returned. A
  // fault in one of these lists is reported under the list's own key, unlike the single values
  // below.
  const List lists[] = {
      {"allowed_field_kinds", &d.allowed_field_kinds},
      {"denied_field_kinds", &d.denied_field_kinds},
      {"allowed_display_formats", &d.allowed_display_formats},
      {"denied_display_formats", &d.denied_display_formats},
      {"allowed_ui_types", &d.allowed_ui_types},
      {"denied_ui_types", &d.denied_ui_types},
      {"options", &d.options},
  };
  for (const List& l : lists) {
    if (!f.Get(l.key, l.out)) return WrongType(l.key);
  }
  if (!f.Get("key", &d.key) || !f.Get("type", &d.type) || !f.Get("label", &d.label) ||
      !f.Get("required", &d.required) ||
      !f.Get("require_self_reference_fk", &d.require_self_reference_fk) ||
      !f.Get("default", &d.default_value)) {
    return WrongType("definition_schema");
  }
  return d;
}

// The key is tested first because the later messages quote it to say which field is at fault.
Status CheckField(const DefinitionField& d) {
  if (d.key.empty()) return Errorf("manifest.json: a definition_schema field is missing \"key\"");
  if (!IsFieldType(d.type)) {
    return Errorf("manifest.json: definition_schema field {} has unsupported type {}", Quote(d.key),
                  Quote(d.type));
  }
  // Without options no value could ever match, and ValidateModuleConfig would refuse whatever a
  // view sets.
  if (d.type == "select" && d.options.empty()) {
    return Errorf("manifest.json: definition_schema field {} of type \"select\" needs \"options\"",
                  Quote(d.key));
  }
  struct Pair {
    const std::vector<std::string>& allowed;
    const std::vector<std::string>& denied;
    const char* what;
  };
  const Pair pairs[] = {
      {d.allowed_field_kinds, d.denied_field_kinds, "field_kinds"},
      {d.allowed_display_formats, d.denied_display_formats, "display_formats"},
      {d.allowed_ui_types, d.denied_ui_types, "ui_types"},
  };
  for (const Pair& p : pairs) {
    // With both lists set, the allow list would decide alone and the deny list would be ignored
    // without notice, so the manifest is refused instead.
    if (!p.allowed.empty() && !p.denied.empty()) {
      return Errorf("manifest.json: definition_schema field {} sets both allowed_{} and denied_{}",
                    Quote(d.key), p.what, p.what);
    }
  }
  return Status();
}

}  // namespace

Result<Manifest> ParseManifest(std::string_view text) {
  OX_ASSIGN_OR_RETURN(json::Value doc, json::Parse(text));
  // A null document is decoded too; its required keys stay empty, which LoadManifest then catches.
  if (!doc.is_object() && !doc.is_null()) return Errorf("the manifest must be a JSON object");
  const wire::BodyFields f(std::move(doc));
  Manifest m;
  for (auto [key, out] : {std::pair{"id", &m.id}, std::pair{"view_type", &m.view_type},
                          std::pair{"version", &m.version}, std::pair{"label", &m.label},
                          std::pair{"pagination", &m.pagination}}) {
    if (!f.Get(key, out)) return WrongType(key);
  }
  if (!f.Get("host_api_version", &m.host_api_version)) return WrongType("host_api_version");
  wire::BodyFields caps, backend, frontend;
  // The nested object is fetched first and its members after it; the short-circuiting || keeps
  // that order.
  if (!f.Get("capabilities", &caps) || !caps.Get("columns_menu", &m.capabilities.columns_menu) ||
      !caps.Get("grouping", &m.capabilities.grouping)) {
    return WrongType("capabilities");
  }
  // A missing or null schema leaves the optional unset, while an empty array sets it to an empty
  // list. Module::ValidateConfig treats both alike: every key is unknown.
  if (const json::Value* schema = f.Find("definition_schema"); schema && !schema->is_null()) {
    if (!schema->is_array()) return WrongType("definition_schema");
    m.definition_schema.emplace();
    for (const json::Value& v : schema->get_array()) {
      OX_ASSIGN_OR_RETURN(DefinitionField d, ParseField(v));
      m.definition_schema->push_back(std::move(d));
    }
  }
  // Held in a signed 64-bit integer so that the range can be tested before narrowing. Cast
  // directly, -1 would become 4294967295 and 4294967296 would become 0.
  int64_t pages = 0;
  if (!f.Get("backend", &backend) || !backend.Get("entry", &m.backend.entry) ||
      !backend.Get("capabilities", &m.backend.capabilities)) {
    return WrongType("backend");
  }
  if (!backend.Get("memory_limit_pages", &pages) || pages < 0 ||
      pages > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return Errorf("\"backend.memory_limit_pages\" must be an unsigned 32-bit integer");
  }
  m.backend.memory_limit_pages = static_cast<uint32_t>(pages);
  if (!f.Get("frontend", &frontend) || !frontend.Get("entry", &m.frontend.entry) ||
      !frontend.Get("view_tag", &m.frontend.view_tag)) {
    return WrongType("frontend");
  }
  return m;
}

Result<Manifest> LoadManifest(const std::string& dir) {
  OX_ASSIGN_OR_RETURN(Manifest m, modulehost::ReadManifestFile(dir, &ParseManifest));
  OX_RETURN_IF_ERROR(modulehost::RequireTexts({{"id", m.id},
                                               {"view_type", m.view_type},
                                               {"frontend.entry", m.frontend.entry},
                                               {"frontend.view_tag", m.frontend.view_tag}}));
  // Pagination is not among the required texts above, but leaving it out fails here all the same,
  // with an empty text as the value got.
  if (!IsPagination(m.pagination)) {
    return Errorf(
        "manifest.json: \"pagination\" must be \"infinite\", \"paged\", or \"none\", got {}",
        Quote(m.pagination));
  }
  if (m.definition_schema) {
    for (const DefinitionField& d : *m.definition_schema) OX_RETURN_IF_ERROR(CheckField(d));
  }
  // The version concerns the WebAssembly part only, so a module with just a browser part may leave
  // "host_api_version" out.
  if (!m.backend.entry.empty())
    OX_RETURN_IF_ERROR(modulehost::CheckHostAPIVersion(m.host_api_version));
  return m;
}

}  // namespace oxvane::viewmodule
