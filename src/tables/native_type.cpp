#include "tables/native_type.h"

#include <cctype>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "modulehost/module.h"
#include "schema/column_types.h"

namespace oxvane::tables {
namespace {

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Words that begin a column constraint or clause rather than continue a type.
bool IsClauseWord(std::string_view word) {
  for (std::string_view w : {"check", "default", "references", "not", "null", "primary", "key",
                             "unique", "constraint", "generated", "collate", "as", "on",
                             "auto_increment", "autoincrement", "identity", "comment"}) {
    if (EqualFold(word, w)) return true;
  }
  return false;
}

// The module's answer, or an empty text after logging why none is usable.
std::string AskModule(modulehost::Module& module, std::string_view dialect_name,
                      std::string_view ui_type) {
  json::Object request;
  request["dialect"] = dialect_name;
  Result<std::string> answer = module.Call("native_type", json::Write(request));
  if (!answer.ok()) {
    log::Printf("native_type({}): {} (falling back)", ui_type, answer.status().message());
    return {};
  }
  Result<json::Value> parsed = json::Parse(*answer);
  if (!parsed.ok() || !parsed->is_object()) {
    log::Printf("native_type({}): unmarshal response: {} (falling back)", ui_type,
                parsed.ok() ? std::string("not a JSON object") : parsed.status().message());
    return {};
  }
  const json::Value* type = parsed->get_object().if_contains("native_type");
  if (type == nullptr || type->is_null()) return {};
  if (!type->is_string()) {
    log::Printf("native_type({}): unmarshal response: native_type is not a string (falling back)",
                ui_type);
    return {};
  }
  std::string text(type->get_string());
  if (!text.empty() && !IsPlainTypeName(text)) {
    log::Printf("native_type({}): refusing {}: not a plain type name (falling back)", ui_type,
                Quote(text));
    return {};
  }
  return text;
}

}  // namespace

bool IsPlainTypeName(std::string_view s) {
  if (s.empty() || s.size() > 64 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  if (s.size() >= 2 && s.substr(s.size() - 2) == "[]") s.remove_suffix(2);
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && s[i] == ' ') ++i;
  };
  while (i < s.size()) {
    // One word.
    size_t start = i;
    while (i < s.size() && IsWordChar(s[i])) ++i;
    if (i == start || IsClauseWord(s.substr(start, i - start))) return false;
    // An optional (n) or (n, m).
    if (i < s.size() && s[i] == '(') {
      ++i;
      for (int n = 0; n < 2; ++n) {
        skip_blanks();
        size_t digits = i;
        while (i < s.size() && IsDigit(s[i])) ++i;
        if (i == digits || i - digits > 9) return false;
        skip_blanks();
        if (i < s.size() && s[i] == ',' && n == 0) {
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
    if (s[i] != ' ' || i + 1 >= s.size() || !IsWordChar(s[i + 1])) return false;
    ++i;
  }
  return true;
}

Result<std::string> NativeTypeFor(const modulehost::Registry* registry,
                                  std::string_view dialect_name, std::string_view ui_type) {
  modulehost::Module* module = registry != nullptr ? registry->Lookup(ui_type) : nullptr;
  if (module != nullptr && module->HasFunction("native_type")) {
    std::string type = AskModule(*module, dialect_name, ui_type);
    if (!type.empty()) return type;
  }
  return schema::NativeType(dialect_name, ui_type);
}

schema::TypeResolver NativeTypeResolver(const modulehost::Registry* registry) {
  return [registry](std::string_view dialect_name, std::string_view ui_type) {
    return NativeTypeFor(registry, dialect_name, ui_type);
  };
}

}  // namespace oxvane::tables
