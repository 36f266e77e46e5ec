/*
 * Turns the view-module registry into a JSON list and serves browser scripts, either from a
 * module's frontend directory or from data embedded in the executable. List copies manifests into
 * answer structs whose described members become JSON keys, with schema fields rendered to text one
 * by one and inserted as they are. Asset requests go through lookup by id, refusal of "..", link
 * resolution, containment and file-type checks, in that order, before the file is read. Both
 * serving methods end in ServeContent.
 */
#include "api/modules/view_module_handler.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "viewmodule/kit.h"
#include "web/serve_content.h"
#include "wire/errors.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

namespace fs = std::filesystem;

struct CapabilitiesAnswer {
  bool columns_menu = false;
  bool grouping = false;
};
BOOST_DESCRIBE_STRUCT(CapabilitiesAnswer, (), (columns_menu, grouping))

using Names = json::OmitEmpty<std::vector<std::string>>;

// The lists wrapped in Names and the wrapped flag vanish from the JSON when empty or false, while
// label and required are written even when "" or false.
struct DefinitionFieldAnswer {
  std::string key;
  std::string type;
  std::string label;
  bool required = false;
  Names allowed_field_kinds;
  Names denied_field_kinds;
  Names allowed_display_formats;
  Names denied_display_formats;
  Names allowed_ui_types;
  Names denied_ui_types;
  json::OmitEmpty<bool> require_self_reference_fk;
  Names options;
};
BOOST_DESCRIBE_STRUCT(DefinitionFieldAnswer, (),
                      (key, type, label, required, allowed_field_kinds, denied_field_kinds,
                       allowed_display_formats, denied_display_formats, allowed_ui_types,
                       denied_ui_types, require_self_reference_fk, options))

struct ViewFrontendAnswer {
  std::string entry_url;
  std::string view_tag;
};
BOOST_DESCRIBE_STRUCT(ViewFrontendAnswer, (), (entry_url, view_tag))

struct ViewModuleAnswer {
  std::string id;
  std::string view_type;
  std::string version;
  std::string label;
  std::string pagination;
  CapabilitiesAnswer capabilities;
  // nullopt is written as null, so a manifest without a schema stays distinct from one with an
  // empty list.
  std::optional<std::vector<json::RawText>> definition_schema;
  ViewFrontendAnswer frontend;
};
BOOST_DESCRIBE_STRUCT(ViewModuleAnswer, (),
                      (id, view_type, version, label, pagination, capabilities, definition_schema,
                       frontend))

struct ViewModuleList {
  std::vector<ViewModuleAnswer> view_modules;
};
BOOST_DESCRIBE_STRUCT(ViewModuleList, (), (view_modules))

// One field as written back: "default" (a C++ keyword, so no member name)
// follows the described members when it is set.
json::RawText FieldAnswer(const viewmodule::DefinitionField& f) {
  DefinitionFieldAnswer a;
  a.key = f.key;
  a.type = f.type;
  a.label = f.label;
  a.required = f.required;
  a.allowed_field_kinds = Names{f.allowed_field_kinds};
  a.denied_field_kinds = Names{f.denied_field_kinds};
  a.allowed_display_formats = Names{f.allowed_display_formats};
  a.denied_display_formats = Names{f.denied_display_formats};
  a.allowed_ui_types = Names{f.allowed_ui_types};
  a.denied_ui_types = Names{f.denied_ui_types};
  a.require_self_reference_fk = json::OmitEmpty<bool>{f.require_self_reference_fk};
  a.options = Names{f.options};
  std::string text = json::Write(a);
  if (!f.default_value.empty()) {
    // key, type, label and required are written in any case, so the object is never empty and the
    // comma is valid. {...,"required":true} with default "name" becomes
    // {...,"required":true,"default":"name"}; json::Write does the quoting.
    text.pop_back();  // the closing brace
    text += ",\"default\":" + json::Write(json::Value(f.default_value)) + "}";
  }
  return json::RawText{std::move(text)};
}

// True when a "/"-separated path holds a ".." segment.
bool HasDotDot(std::string_view path) {
  // Whole segments are compared, so a name such as "..a" passes.
  for (const std::string& seg : Split(path, '/')) {
    if (seg == "..") return true;
  }
  return false;
}

}  // namespace

Status ViewModuleHandler::List(http::Request&, http::ResponseWriter& w) {
  ViewModuleList list;
  for (const viewmodule::Module* m : d_.registry.Modules()) {
    const viewmodule::Manifest& mf = m->manifest();
    ViewModuleAnswer a{
        .id = mf.id,
        .view_type = mf.view_type,
        .version = mf.version,
        .label = mf.label,
        .pagination = mf.pagination,
        .capabilities = {mf.capabilities.columns_menu, mf.capabilities.grouping},
        .definition_schema = std::nullopt,
        .frontend = {"/api/v1/view-modules/" + mf.id + "/frontend/" + mf.frontend.entry,
                     mf.frontend.view_tag},
    };
    if (mf.definition_schema) {
      a.definition_schema.emplace();
      for (const viewmodule::DefinitionField& f : *mf.definition_schema) {
        a.definition_schema->push_back(FieldAnswer(f));
      }
    }
    list.view_modules.push_back(std::move(a));
  }
  return wire::Reply(w, 200, list);
}

Status ViewModuleHandler::ServeFrontendAsset(http::Request& req, http::ResponseWriter& w) {
  const viewmodule::Module* m = d_.registry.FindByID(req.Param("id"));
  if (m == nullptr) return wire::Fail(wire::kModuleNotFound, "no such view module");
  // As a file server does: a request path that climbs is refused outright.
  if (HasDotDot(req.path)) {
    // Even "dist/sub/../main.js" ends here, though it would stay inside frontend/.
    web::PlainError(w, 400, "invalid URL path");
    return Status();
  }
  const std::string rest = req.Param("*");
  std::error_code ec;
  // canonical needs an existing path, so a module without a frontend directory sets ec and gets
  // the same invalid_path answer as an empty remainder.
  const fs::path base = fs::canonical(fs::path(m->dir()) / "frontend", ec);
  if (rest.empty() || ec) return wire::Fail(wire::kInvalidPath, "invalid asset path");
  // Cleaned as an absolute path first, so ".." cannot climb above the base;
  // links are resolved before the containment check, so none leads out.
  const fs::path cleaned = fs::path("/" + rest).lexically_normal().relative_path();
  // relative_path() has taken off the leading slash; given an absolute right-hand side, the join
  // would discard base altogether. This call overwrites ec, so the failure of base has to be
  // tested before it.
  const fs::path target = fs::canonical(base / cleaned, ec);
  if (ec) {
    web::PlainError(w, 404, "404 page not found");
    return Status();
  }
  // The added slash keeps a sibling such as "frontend2" from matching as a prefix. It also refuses
  // base itself, which is what a remainder of "." resolves to.
  const std::string base_text = base.string() + "/";
  if (!StartsWith(target.string(), base_text)) {
    return wire::Fail(wire::kInvalidPath, "invalid asset path");
  }
  // Directories are not listed.
  if (!fs::is_regular_file(target, ec)) {
    web::PlainError(w, 404, "404 page not found");
    return Status();
  }
  // ServeContent takes the complete content, so the file is read whole even when a byte range was
  // asked for.
  std::ifstream in(target, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  if (!in && !in.eof()) {
    web::PlainError(w, 404, "404 page not found");
    return Status();
  }
  w.Header().Set("Cache-Control", "no-cache");
  // The name is that of the resolved file, not of a link that led to it.
  web::ServeContent(req, w, target.filename().string(), data.str());
  return Status();
}

Status ViewModuleHandler::ServeKit(http::Request& req, http::ResponseWriter& w) {
  static constexpr std::string_view kName = "kit.js";
  // The name is fixed and the data comes from the executable, so no path from the request is
  // involved and the checks above are not needed.
  const embed::File* kit = embed::ViewKit().Find(kName);
  if (kit == nullptr) {
    web::PlainError(w, 404, "404 page not found");
    return Status();
  }
  w.Header().Set("Cache-Control", "no-cache");
  web::ServeContent(req, w, kName, kit->data);
  return Status();
}

}  // namespace oxvane::handlers
