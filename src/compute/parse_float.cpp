/*
 * Filters text by character and form before strtod reads it, since strtod alone accepts more, such
 * as leading white space.
 */
#include "compute/parse_float.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "lib/base/strings.h"

namespace oxvane::compute {

std::optional<double> ParseFloat64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  std::string lower = ToLower(body);
  if (lower == "inf" || lower == "infinity") {
    return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (lower == "nan") {
    if (body.size() != s.size()) return std::nullopt;  // NaN takes no sign
    return std::nan("");
  }
  if (body.empty()) return std::nullopt;
  bool hex = lower.size() > 1 && lower[0] == '0' && lower[1] == 'x';
  for (char c : lower) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-' ||
              (hex && ((c >= 'a' && c <= 'f') || c == 'x' || c == 'p'));
    if (!ok) return std::nullopt;
  }
  // strtod would read 0x10 as 16; here a hexadecimal number needs its exponent, as in 0x1p4.
  if (hex && lower.find('p') == std::string::npos) return std::nullopt;
  std::string text(s);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // Text such as 1.2.3 passes the character test but stops strtod early.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // ERANGE may also report underflow, so only an infinite result is refused: 1e999 fails, 1e-999
  // does not.
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

}  // namespace oxvane::compute
