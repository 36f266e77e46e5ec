/*
 * Checks the settings of a saved view against the definition schema of its module and returns them
 * in normalised form. ValidateModuleConfig refuses unknown keys, then walks the schema field by
 * field, normalising column lists and testing each value by the field's type. Column references go
 * through CheckColumnRef, which compares the column's kind, format, UI type and target with what
 * the field permits. The first refusal ends the check.
 */
#include "viewmodule/module_config.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace oxvane::viewmodule {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// An allow list, when not empty, decides alone; otherwise the deny list.
bool Allowed(const std::vector<std::string>& allowed, const std::vector<std::string>& denied,
             std::string_view v) {
  // With both lists empty everything passes, the empty text included. An allow list refuses a
  // column that has no value for the property, unless the list names the empty text.
  return allowed.empty() ? !Contains(denied, v) : Contains(allowed, v);
}

// A missing key and a stored empty text look the same to callers.
std::string Lookup(const std::map<std::string, std::string>& m, std::string_view id) {
  auto it = m.find(std::string(id));
  return it == m.end() ? std::string() : it->second;
}

// "[a b c]"
std::string ListText(const std::vector<std::string>& list) { return "[" + Join(list, " ") + "]"; }

Status Refuse(std::string text) { return Status::Error(std::move(text)); }

}  // namespace

Status CheckColumnRef(std::string_view column_id, const tables::ViewColumnFacts& facts,
                      const DefinitionField& f) {
  auto kind = facts.kinds.find(std::string(column_id));
  if (kind == facts.kinds.end()) {
    return Refuse(fmt::format("module_config.{}: unknown column id {}", f.key, Quote(column_id)));
  }
  if (!Allowed(f.allowed_field_kinds, f.denied_field_kinds, kind->second)) {
    return Refuse(
        fmt::format("module_config.{} must reference a column of an allowed field kind (got {})",
                    f.key, Quote(kind->second)));
  }
  // A column without a recorded format is tested as the empty text, and the message then quotes
  // that empty text.
  const std::string format = Lookup(facts.formats, column_id);
  if (!Allowed(f.allowed_display_formats, f.denied_display_formats, format)) {
    return Refuse(fmt::format(
        "module_config.{} must reference a column of an allowed display format (got {})", f.key,
        Quote(format)));
  }
  // The manifest lists name types by their text, a plug-in's type as it registered.
  auto found = facts.ui_types.find(std::string(column_id));
  const std::string_view ui_type =
      found == facts.ui_types.end() ? std::string_view() : found->second.text();
  if (!Allowed(f.allowed_ui_types, f.denied_ui_types, ui_type)) {
    return Refuse(
        fmt::format("module_config.{} must reference a column of an allowed ui_type (got {})",
                    f.key, Quote(ui_type)));
  }
  // A column without a target yields the empty text and so fails too. In the table "tasks", a
  // column targeting "tasks" passes and one targeting "projects" is refused.
  if (f.require_self_reference_fk && Lookup(facts.targets, column_id) != facts.table_id) {
    return Refuse(fmt::format(
        "module_config.{} must reference a foreign-key or link column that targets this table "
        "itself",
        f.key));
  }
  return Status();
}

Result<std::map<std::string, std::string>> ValidateModuleConfig(
    const std::vector<DefinitionField>& fields, const std::map<std::string, std::string>& settings,
    const tables::ViewColumnFacts& facts) {
  // The set holds views into the keys of the schema fields, which outlive it.
  std::set<std::string_view> keys;
  for (const DefinitionField& f : fields) keys.insert(f.key);
  for (const auto& [key, value] : settings) {  // ascending order
    if (!keys.count(key)) return Refuse(fmt::format("unknown module_config key: {}", Quote(key)));
  }
  std::map<std::string, std::string> out;
  // Schema order decides which fault is reported when several settings are wrong.
  for (const DefinitionField& f : fields) {
    std::string value = Lookup(settings, f.key);
    // Runs before the test for an empty value, because a list can become empty here: " , " ends up
    // as not set, and a required field then refuses it. Repeats are found after trimming and the
    // first position is kept, so "b, a,b" becomes "b,a".
    if (f.type == "column_refs" && !value.empty()) {
      std::vector<std::string> ids;
      for (const std::string& part : Split(value, ',')) {
        std::string id(TrimSpace(part));
        if (!id.empty() && !Contains(ids, id)) ids.push_back(std::move(id));
      }
      for (const std::string& id : ids) OX_RETURN_IF_ERROR(CheckColumnRef(id, facts, f));
      value = Join(ids, ",");
    }
    // An empty text counts as no value. An optional field is then left out of the result, and the
    // schema's default is not put in its place.
    if (value.empty()) {
      if (f.required) return Refuse(fmt::format("module_config.{} is required", f.key));
      continue;
    }
    if (f.type == "select") {
      if (!Contains(f.options, value)) {
        return Refuse(
            fmt::format("module_config.{} must be one of {}", f.key, ListText(f.options)));
      }
    } else if (f.type == "boolean") {
      if (value != "true" && value != "false") {
        return Refuse(fmt::format("module_config.{} must be \"true\" or \"false\"", f.key));
      }
    } else if (f.type == "column_ref") {
      OX_RETURN_IF_ERROR(CheckColumnRef(value, facts, f));
    } else if (f.type == "template_ref") {
      // Without a known set of templates the id is accepted untested.
      if (facts.templates && !facts.templates->count(value)) {
        return Refuse(fmt::format(
            "module_config.{} must reference a document template bound to this table", f.key));
      }
    } else if (f.type != "column_refs") {
      // Column lists were fully checked above and pass by this branch. A schema from LoadManifest
      // does not get here, as CheckField has already refused other types.
      return Refuse(fmt::format("module_config.{}: unsupported definition field type {}", f.key,
                                Quote(f.type)));
    }
    out[f.key] = std::move(value);
  }
  return out;
}

}  // namespace oxvane::viewmodule
