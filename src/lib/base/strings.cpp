/*
 * Text helpers in two groups. The UTF-8 ones walk their input with DecodeRune and move on by the
 * length it reports, which is at least 1 even for an invalid byte, so their loops always end. The
 * others work on single bytes and change or compare letter case for ASCII only, whatever the
 * process's locale.
 */
#include "lib/base/strings.h"

#include <locale.h>

#include <charconv>
#include <cstdio>
#include <cwctype>

namespace oxvane {

// Needs i < s.size(). On failure len stays 1, so a caller skips just the lead byte and tries the
// next one afresh. E2 82 AC starts with cp 2, grows to 0x82 and ends as 0x20AC with len 3.
int DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  size_t need;
  int cp;
  int min;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    // Continuation bytes without a lead end up here, as do C0 and C1, which could only begin
    // overlong forms, and F5 and above, which lie past U+10FFFF.
    return -1;
  }
  if (i + need >= s.size()) return -1;
  for (size_t k = 1; k <= need; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 gives 0, below its minimum of 0x800, ED A0
  // 80 gives the surrogate D800, and F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = need + 1;
  return cp;
}

// The inverse of DecodeRune, without a validity check of its own: the caller must pass a real code
// point. 0x20AC becomes E2 82 AC.
void AppendRune(std::string* out, int cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    if (DecodeRune(s, i, &n) < 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    int cp = DecodeRune(s, i, &n);
    if (cp < 0) {
      // One replacement per invalid byte, so a text cut off after E2 82 gains two. Each takes
      // three bytes, so the result can outgrow the reserved size.
      AppendRune(&out, 0xFFFD);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// Printable in the sense of Go's unicode.IsPrint, approximated: everything but the
// C0/C1 controls, DEL, the surrogates, the line/paragraph separators, the soft
// hyphen, zero-width format characters and noncharacters.
bool IsPrint(int cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // The longest escape, \U with eight digits, needs 11 bytes with its terminator.
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    size_t n;
    int cp = DecodeRune(s, i, &n);
    if (cp < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += n;
      continue;
    }
    i += n;
    // Each continue goes on with the outer loop; only the default case reaches the printable test.
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrint(cp)) {
      AppendRune(&out, cp);
    } else if (cp < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", cp);
      out += buf;
    } else if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", cp);
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different sizes cannot match. Bytes outside A-Z
  // must be equal after folding, non-ASCII ones included.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  // The size test comes first because the unsigned subtraction would wrap around for a text
  // shorter than p.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Running to i == s.size() emits the last piece too: "a,,b" gives "a", "" and "b", "a," gives
  // "a" and "", and an empty text gives one empty piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // This also refuses a second sign: with its plus dropped, "+-5" would otherwise reach from_chars
  // as "-5" and be accepted.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  std::string_view text = s.front() == '+' ? digits : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The minus sign is parsed together with the digits, so the smallest int64_t is accepted; a
  // value out of range sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t len = 1;
    // The returned code point is not needed: len alone moves the loop, and it is 1 for an invalid
    // byte.
    DecodeRune(s, i, &len);
    i += len;
  }
  return count;
}

void AppendHexDigits(std::string_view bytes, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->reserve(out->size() + bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex.
    auto b = static_cast<unsigned char>(c);
    out->push_back(kHex[b >> 4]);
    out->push_back(kHex[b & 15]);
  }
}

std::string UnicodeLower(std::string_view s) {
  // Created once on first use and kept for the life of the process, so the result does not depend
  // on the locale the program has set.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int cp = DecodeRune(s, i, &len);
    if (cp < 0) {
      out.append(s.substr(i, len));
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else {
      // Without the locale the code point passes through unchanged. The mapping is one code point
      // to one, but its encoded length may differ, so byte offsets into s need not fit the result.
      wint_t lower = utf8 != static_cast<locale_t>(0) ? towlower_l(static_cast<wint_t>(cp), utf8)
                                                      : static_cast<wint_t>(cp);
      AppendRune(&out, static_cast<int>(lower));
    }
    i += len;
  }
  return out;
}

}  // namespace oxvane
