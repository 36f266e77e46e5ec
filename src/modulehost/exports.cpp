/*
 * Turns calls on field-type modules into typed C++ answers. Batch evaluation is handed its module;
 * the other exports look theirs up in the registry, send a small JSON object and, where the reply
 * matters, decode it and check the kind of its one field. A missing module comes out as nullopt or
 * the unchanged input, and so does a bad reply about an upload, an auto number, a column type or a
 * written value. Batch and formula-definition failures go back as errors.
 */
#include "modulehost/exports.h"

#include <boost/json.hpp>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace oxvane::modulehost {
namespace {

namespace bj = boost::json;

// The answer of `module` decoded as an object.
Result<bj::object> DecodeObject(const std::string& out) {
  OX_ASSIGN_OR_RETURN(json::Value v, json::Parse(out));
  if (!v.is_object()) return Errorf("the answer is not a JSON object");
  return std::move(v.get_object());
}

std::string Encode(bj::object o) { return json::Write(bj::value(std::move(o))); }

}  // namespace

// A null registry, an unknown key and a module lacking the export all give the same null, so
// callers need one test before they call.
Module* FindExport(const Registry* registry, std::string_view key, std::string_view export_name) {
  if (registry == nullptr) return nullptr;
  Module* m = registry->Lookup(key);
  return m != nullptr && m->HasFunction(export_name) ? m : nullptr;
}

Result<std::vector<bj::value>> EvaluateBatch(Module& module, const Context& ctx,
                                             const bj::object& request, size_t records,
                                             QueryProvider* provider) {
  const std::string input = json::Write(request);
  OX_ASSIGN_OR_RETURN(std::string out,
                      provider != nullptr
                          ? module.CallWithQueryProvider(ctx, "evaluate_batch", input, *provider)
                          : module.Call("evaluate_batch", input));
  Result<bj::object> answer = DecodeObject(out);
  if (!answer.ok()) return answer.status().Wrap("unmarshal response");
  const bj::value* values = answer->if_contains("values");
  // Absent and null both pass and count as an empty list, which is a valid answer for a page of 0
  // records and fails the count check below for a larger page.
  if (values != nullptr && !values->is_null() && !values->is_array()) {
    return Errorf("unmarshal response: \"values\" must be a list");
  }
  std::vector<bj::value> list;
  if (values != nullptr && values->is_array()) {
    list.assign(values->get_array().begin(), values->get_array().end());
  }
  // There must be one value per record, so a list of another length is not used in part: 3 values
  // for 2 records is an error.
  if (list.size() != records) {
    return Errorf("module returned {} values for {} records", list.size(), records);
  }
  return list;
}

// The reply text is not read: a call that succeeds is the approval, and the status of a failed
// call is handed on as the refusal.
std::optional<Status> ValidateDefinition(const Registry* registry, std::string_view expression) {
  Module* m = FindExport(registry, "formula", "validate_definition");
  if (m == nullptr) return std::nullopt;
  bj::object req;
  req["expression"] = expression;
  Result<std::string> out = m->Call("validate_definition", Encode(std::move(req)));
  return out.ok() ? Status() : out.status();
}

// True or false when the module gave a usable answer, nullopt when the caller has to check itself.
// A failed call or an undecodable reply is not turned into a refusal.
std::optional<bool> ValidateUpload(const Registry* registry, std::string_view mime_type,
                                   const std::vector<std::string>& allowed_mime_types) {
  Module* m = FindExport(registry, "attachment", "validate_upload");
  if (m == nullptr) return std::nullopt;
  bj::object req;
  req["mime_type"] = mime_type;
  bj::array allowed;
  for (const std::string& a : allowed_mime_types) allowed.emplace_back(a);
  req["allowed_mime_types"] = std::move(allowed);
  Result<std::string> out = m->Call("validate_upload", Encode(std::move(req)));
  if (!out.ok()) {
    log::Printf("attachment module: validate_upload: {} (falling back to native check)",
                out.status());
    return std::nullopt;
  }
  Result<bj::object> answer = DecodeObject(*out);
  Status bad = answer.status();
  const bj::value* allowed_v = answer.ok() ? answer->if_contains("allowed") : nullptr;
  if (answer.ok() && allowed_v != nullptr && !allowed_v->is_bool() && !allowed_v->is_null()) {
    bad = Errorf("\"allowed\" must be a boolean");
  }
  if (!bad.ok()) {
    log::Printf(
        "attachment module: unmarshal validate_upload response: {} (falling back to native check)",
        bad);
    return std::nullopt;
  }
  // A missing or null "allowed" gets this far and counts as false: the reply {} refuses the upload
  // and does not bring back the native check.
  return allowed_v != nullptr && allowed_v->is_bool() && allowed_v->get_bool();
}

// The claimed number is what each failing exit returns. For 42, a module replying {"value":4200}
// gives 4200, while no module, a failed call or the reply {"value":"42"} gives 42.
int64_t FormatAutoNumber(const Registry* registry, int64_t value) {
  Module* m = registry != nullptr ? registry->Lookup("auto_number") : nullptr;
  if (m == nullptr) return value;
  bj::object req;
  req["value"] = value;
  // Asked without HasFunction: a module without the export fails the call.
  Result<std::string> out = m->Call("format_value", Encode(std::move(req)));
  if (!out.ok()) {
    log::Printf("auto_number module: {} (falling back to raw claimed value)", out.status());
    return value;
  }
  Result<bj::object> answer = DecodeObject(*out);
  Status bad = answer.status();
  const bj::value* v = answer.ok() ? answer->if_contains("value") : nullptr;
  // An answer without a value would store 0 over the claimed number.
  if (answer.ok() && (v == nullptr || !v->is_int64())) bad = Errorf("\"value\" must be an integer");
  if (!bad.ok()) {
    log::Printf("auto_number module: unmarshal response: {} (falling back to raw claimed value)",
                bad);
    return value;
  }
  return v->get_int64();
}

namespace {

bool IsTypeWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

// Words that begin a column constraint or clause rather than continue a type:
// a module may choose the type, never the column's nullability, default or
// references.
bool IsClauseWord(std::string_view word) {
  for (std::string_view w : {"check", "default", "references", "not", "null", "primary", "key",
                             "unique", "constraint", "generated", "collate", "as", "on",
                             "auto_increment", "autoincrement", "identity", "comment"}) {
    if (EqualFold(word, w)) return true;
  }
  return false;
}

}  // namespace

// Scans left to right, one word with its optional parentheses per turn of the loop. "NUMERIC(10,
// 2)" reads NUMERIC, 10, the comma, a blank, 2 and the closing parenthesis, and is accepted
// because that is the end of the string. A quote, semicolon or newline stops the scan with false.
bool IsSafeNativeType(std::string_view s) {
  if (s.empty() || s.size() > 64 ||
      !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) {
    return false;
  }
  if (s.size() >= 2 && s.substr(s.size() - 2) == "[]") s.remove_suffix(2);
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && s[i] == ' ') ++i;
  };
  while (i < s.size()) {
    const size_t start = i;
    while (i < s.size() && IsTypeWordChar(s[i])) ++i;
    // Each word is tested, not just the first: "TEXT DEFAULT 5" passes TEXT and fails at DEFAULT.
    if (i == start || IsClauseWord(s.substr(start, i - start))) return false;
    // An optional "(n)" or "(n, m)" right after the word.
    if (i < s.size() && s[i] == '(') {
      ++i;
      // At most two numbers: a comma is followed only after the first, so in "(1,2,3)" the second
      // comma is met where the closing parenthesis must be.
      for (int n = 0; n < 2; ++n) {
        skip_blanks();
        const size_t digits = i;
        while (i < s.size() && IsDigitChar(s[i])) ++i;
        // Needs one to nine digits: "()" and "(a)" have none, and a ten-digit number is refused.
        if (i == digits || i - digits > 9) return false;
        skip_blanks();
        if (n == 0 && i < s.size() && s[i] == ',') {
          ++i;
          continue;
        }
        break;
      }
      if (i >= s.size() || s[i] != ')') return false;
      ++i;
    }
    if (i == s.size()) return true;
    // Exactly one blank before the next word.
    if (s[i] != ' ' || i + 1 >= s.size() || !IsTypeWordChar(s[i + 1])) return false;
    ++i;
  }
  return true;
}

std::optional<std::string> NativeType(const Registry* registry,
                                      const schema::ColumnUIType& column_ui_type,
                                      std::string_view dialect) {
  const std::string_view ui_type = column_ui_type.text();
  Module* m = FindExport(registry, ui_type, "native_type");
  if (m == nullptr) return std::nullopt;
  bj::object req;
  req["dialect"] = dialect;
  Result<std::string> out = m->Call("native_type", Encode(std::move(req)));
  if (!out.ok()) {
    log::Printf("native_type({}): {} (falling back)", ui_type, out.status());
    return std::nullopt;
  }
  Result<bj::object> answer = DecodeObject(*out);
  Status bad = answer.status();
  const bj::value* t = answer.ok() ? answer->if_contains("native_type") : nullptr;
  if (answer.ok() && t != nullptr && !t->is_string() && !t->is_null()) {
    bad = Errorf("\"native_type\" must be a string");
  }
  if (!bad.ok()) {
    log::Printf("native_type({}): unmarshal response: {} (falling back)", ui_type, bad);
    return std::nullopt;
  }
  // Tested before the grammar so that an empty type falls back without a log line;
  // IsSafeNativeType would refuse it too, and that refusal is logged.
  if (t == nullptr || !t->is_string() || t->get_string().empty()) return std::nullopt;
  const std::string type(t->get_string());
  if (!IsSafeNativeType(type)) {
    log::Printf("native_type({}): refusing native type {} (falling back)", ui_type, Quote(type));
    return std::nullopt;
  }
  return type;
}

// The module may change the kind of the value, and an explicit null in its reply is taken as the
// value to write; a reply object without the key falls back.
std::optional<bj::value> TransformWriteValue(const Registry* registry,
                                             const schema::ColumnUIType& column_ui_type,
                                             const bj::value& value) {
  const std::string_view ui_type = column_ui_type.text();
  Module* m = FindExport(registry, ui_type, "transform_write_value");
  if (m == nullptr) return std::nullopt;
  bj::object req;
  req["value"] = value;
  Result<std::string> out = m->Call("transform_write_value", Encode(std::move(req)));
  if (!out.ok()) {
    log::Printf("transform_write_value({}): {} (falling back)", ui_type, out.status());
    return std::nullopt;
  }
  Result<bj::object> answer = DecodeObject(*out);
  Status bad = answer.status();
  const bj::value* v = answer.ok() ? answer->if_contains("value") : nullptr;
  // An answer without a value would store null over what the user wrote.
  if (answer.ok() && v == nullptr) bad = Errorf("the answer has no \"value\"");
  if (!bad.ok()) {
    log::Printf("transform_write_value({}): unmarshal response: {} (falling back)", ui_type, bad);
    return std::nullopt;
  }
  // Returns a copy, since v points into answer, which dies with this function.
  return *v;
}

}  // namespace oxvane::modulehost
