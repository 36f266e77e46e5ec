/*
 * Converts text to and from percent-encoding for paths and query strings. Both decoders run
 * Unescape and both encoders run Escape; the variants differ in how they treat blanks and "+" and
 * in which bytes stay as they are. Work is done byte by byte with no check of the character set,
 * so a multi-byte character becomes several escapes.
 */
#include "lib/http/http.h"

namespace oxvane::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails because 0 + 2 >= 2, while "%2F" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%e2" gives 14 << 4 | 2 = 226, the byte 0xE2.
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Percent-encodes every byte `keep` refuses (upper-case hex); a blank becomes "+"
// when `space_as_plus` is set.
std::string Escape(std::string_view s, bool (*keep)(unsigned char), bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Plain char may be signed; without the cast 0xC3 could become a negative index into kHex.
    unsigned char c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string QueryEscape(std::string_view s) {
  return Escape(
      s, [](unsigned char c) { return IsUnreserved(c); }, true);
}

std::string PathEscape(std::string_view s) {
  // "+" can stay because PathUnescape leaves it alone; a blank becomes "%20".
  return Escape(
      s,
      [](unsigned char c) {
        return IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' ||
               c == ':' || c == ';' || c == '=' || c == '@';
      },
      false);
}

}  // namespace oxvane::http
