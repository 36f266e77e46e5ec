/*
 * Splits, case-maps and percent-encodes text for templates. The loops over code points advance by
 * the length DecodeRune reports, so an invalid byte is stepped over and the text after it is still
 * handled. UpperText and LowerText both run through MapText, which picks UpperRune or LowerRune
 * for each code point. Runes and Words return views into their argument, so the caller must keep
 * that text alive.
 */
#include "lib/templ/text.h"

#include "lib/base/strings.h"

namespace oxvane::templ {

std::vector<std::string_view> Runes(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

size_t RuneCount(std::string_view s) { return CodePointCount(s); }

int UpperRune(int cp) {
  if (cp >= 'a' && cp <= 'z') return cp - 32;
  if (cp < 0x80) return cp;
  if ((cp >= 0xE0 && cp <= 0xFE && cp != 0xF7)) return cp - 32;
  if (cp == 0xFF) return 0x178;
  if (cp >= 0x100 && cp <= 0x17F) {
    // Pairs: even upper, odd lower, except 0x139-0x148 and 0x179-0x17E
    // where odd is upper.
    bool odd_upper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
    // These have no partner next to them: without this exit 0x131 would become 0x130 and 0x149
    // would become 0x148.
    if (cp == 0x131 || cp == 0x138 || cp == 0x149 || cp == 0x17F) return cp;
    // Here the lower-case letter is the even one, so 0x13A gives 0x139; in the other pairs 0x101
    // gives 0x100.
    if (odd_upper) return cp % 2 == 0 ? cp - 1 : cp;
    return cp % 2 == 1 ? cp - 1 : cp;
  }
  // Final sigma, 0x3C2, stays as it is, since 32 below it lies 0x3A2, which is no letter.
  if (cp >= 0x3B1 && cp <= 0x3C9 && cp != 0x3C2) return cp - 32;
  if (cp >= 0x430 && cp <= 0x44F) return cp - 32;
  if (cp >= 0x450 && cp <= 0x45F) return cp - 80;
  return cp;
}

int LowerRune(int cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0x80) return cp;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
  // Has to come before the range test below, which would pair 0x178 with 0x179.
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x100 && cp <= 0x17F) {
    bool odd_upper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
    if (cp == 0x130 || cp == 0x131 || cp == 0x138 || cp == 0x149 || cp == 0x17F) return cp;
    if (odd_upper) return cp % 2 == 1 ? cp + 1 : cp;
    return cp % 2 == 0 ? cp + 1 : cp;
  }
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}

bool IsLetterRune(int cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (cp == 0xD7 || cp == 0xF7) return false;
  return cp >= 0xC0 || cp == 0xAA || cp == 0xB5 || cp == 0xBA;
}

namespace {
std::string MapText(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int cp = DecodeRune(s, i, &len);
    if (cp < 0) {
      // A negative code point marks bytes that did not decode; they are copied through unchanged.
      out.append(s.substr(i, len));
    } else if (upper && cp == 0xDF) {
      // Sharp s becomes two letters, which UpperRune cannot express because it returns a single
      // code point.
      out.append("SS");
    } else {
      AppendRune(&out, upper ? UpperRune(cp) : LowerRune(cp));
    }
    i += len;
  }
  return out;
}
}  // namespace

std::string UpperText(std::string_view s) { return MapText(s, true); }
std::string LowerText(std::string_view s) { return MapText(s, false); }

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Works on bytes, so a two-byte character becomes two escapes: C3 A9 gives "%C3%A9". Bytes
    // from 0x80 up are escaped even if `keep` contains them.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    // Trailing white space leaves j equal to i, so no empty word is added.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace oxvane::templ
