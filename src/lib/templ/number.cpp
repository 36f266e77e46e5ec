/*
 * Turns a template value into a double or a 64-bit integer and reports failure through the return
 * value instead of throwing. Both functions trim the blanks around a text before reading it.
 */
#include "lib/templ/number.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "lib/base/strings.h"

namespace oxvane::templ {

bool ToNumber(const Value& v, double* out) {
  if (v.ToDouble(out)) return true;
  if (!v.is_string()) return false;
  std::string_view s = TrimSpace(v.as_string());
  if (s.empty() || s.size() > 400) return false;
  // The characters are checked first because strtod would also read "inf", "nan" and hexadecimal,
  // which are refused here.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  }
  std::string text(s);
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  *out = d;
  return true;
}

std::optional<int64_t> ToInteger(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kBool:
      return v.as_bool() ? 1 : 0;
    case Value::Kind::kUint:
      if (v.as_uint() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(v.as_uint());
    case Value::Kind::kFloat: {
      double d = std::trunc(v.as_float());
      // 9.2e18 lies just below 2^63 (about 9.223e18), so the cast below stays within int64_t.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    case Value::Kind::kString:
      return ParseInt64(TrimSpace(v.as_string()));
    default:
      return std::nullopt;
  }
}

}  // namespace oxvane::templ
