#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/json.hpp>

#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace oxvane::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string* out, unsigned cp) {
  char buf[6] = {
      '\\',          'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
      kHex[cp & 0xF]};
  out->append(buf, sizeof buf);
}

// Bytes that pass unchanged: printable ASCII apart from the characters that are
// escaped for the sake of HTML embedding.
constexpr bool IsPlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The same answer for every byte, looked up: the writer asks it for every byte
// of every text value of a page, where one load beats a chain of comparisons.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < t.size(); ++c) t[c] = IsPlainByte(static_cast<unsigned char>(c));
  return t;
}();

inline bool IsPlain(unsigned char c) { return kPlain[c]; }

// Whether all eight bytes of `w` are plain (IsPlainByte), by word arithmetic:
// most text of a page is plain throughout, and a word at a time passes it in
// an eighth of the steps a byte at a time takes.
inline bool AllPlain(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  // A byte below 0x20 (or with its high bit set) borrows into its high bit.
  auto has_below = [](uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  auto has = [&](uint64_t x, unsigned char c) { return has_zero(x ^ (kOnes * c)); };
  return ((w & kHighs) | has_below(w, 0x20) | has(w, '"') | has(w, '\\') | has(w, '<') |
          has(w, '>') | has(w, '&')) == 0;
}

}  // namespace

void AppendString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t start = 0;
  size_t i = 0;
  size_t bytewise_until = 0;  // the rest of a word that is not all plain
  while (i < s.size()) {
    uint64_t word;
    if (i >= bytewise_until && s.size() - i >= sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if (AllPlain(word)) {
        i += sizeof word;
        continue;
      }
      bytewise_until = i + sizeof word;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsPlain(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out->append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          AppendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    size_t len;
    int cp = DecodeRune(s, i, &len);
    if (cp < 0 || cp == 0x2028 || cp == 0x2029) {
      out->append(s.data() + start, i - start);
      AppendUnicodeEscape(out, cp < 0 ? 0xFFFD : static_cast<unsigned>(cp));
      start = i + len;
    }
    i += len;
  }
  out->append(s.data() + start, s.size() - start);
  out->push_back('"');
}

namespace {

template <typename Int>
void WriteInt(std::string* out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

// Places the shortest round-trip digits of `d` (from the scientific form, which
// never invents digits) without an exponent: std::to_chars' fixed form would
// print the exact binary value of large numbers instead of the shortest digits.
void AppendPlainDouble(std::string* out, std::string_view sci) {
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out->push_back('-');
    mantissa.remove_prefix(1);
  }
  // At most 17 significant digits: on the stack, no allocation per number.
  char digit_buf[32];
  size_t digit_count = 0;
  for (char c : mantissa) {
    if (c != '.' && digit_count < sizeof digit_buf) digit_buf[digit_count++] = c;
  }
  const std::string_view digits(digit_buf, digit_count);
  if (exp < 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits);
    return;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out->append(digits);
    out->append(int_len - digits.size(), '0');
  } else {
    out->append(digits.substr(0, int_len));
    out->push_back('.');
    out->append(digits.substr(int_len));
  }
}

}  // namespace

void AppendDouble(std::string* out, double d) {
  if (!std::isfinite(d)) {
    out->append("null");
    return;
  }
  if (d == 0) {
    out->append(std::signbit(d) ? "-0" : "0");
    return;
  }
  char buf[64];
  double abs = std::fabs(d);
  const bool plain = abs >= 1e-6 && abs < 1e21;
  if (plain && abs < 0x1p53) {
    // Most numbers of a table's columns: the shortest form is the plain one
    // already, the same digits the scientific form would place. (From 2^53
    // up, where doubles are integers apart by more than one, the plain form
    // of std::to_chars spells the exact binary value out.)
    auto shortest = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<size_t>(shortest.ptr - buf));
    if (text.find('e') == std::string_view::npos) {
      out->append(text);
      return;
    }
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (plain) {
    AppendPlainDouble(out, std::string_view(buf, n));
    return;
  }
  // A one-digit negative exponent loses its leading zero ("1e-07" -> "1e-7"),
  // the form JavaScript prints too.
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out->append(buf, n);
}

namespace {

void WriteValue(std::string* out, const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out->append("null");
      return;
    case boost::json::kind::bool_:
      out->append(v.get_bool() ? "true" : "false");
      return;
    case boost::json::kind::int64:
      WriteInt(out, v.get_int64());
      return;
    case boost::json::kind::uint64:
      WriteInt(out, v.get_uint64());
      return;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendString(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out->push_back(',');
        first = false;
        WriteValue(out, e);
      }
      out->push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> entries;
      entries.reserve(obj.size());
      for (const auto& kv : obj) entries.push_back(&kv);
      std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        // std::string_view compares bytes as unsigned char, i.e. in byte order.
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      out->push_back('{');
      bool first = true;
      for (const auto* kv : entries) {
        if (!first) out->push_back(',');
        first = false;
        AppendString(out, std::string_view(kv->key()));
        out->push_back(':');
        WriteValue(out, kv->value());
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

std::string Write(const Value& v) {
  std::string out;
  WriteTo(&out, v);
  return out;
}

void WriteTo(std::string* out, const Value& v) { WriteValue(out, v); }

std::string FormatDouble(double d) {
  std::string out;
  AppendDouble(&out, d);
  return out;
}

size_t ValueBytes(const Value& v, size_t cap) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return v.get_string().size();
    case boost::json::kind::array: {
      size_t n = 0;
      for (const Value& e : v.get_array()) {
        n += 8 + ValueBytes(e, cap - std::min(n, cap));
        if (n > cap) break;
      }
      return n;
    }
    case boost::json::kind::object:
      return ValueBytes(v.get_object(), cap);
    default:
      return 8;
  }
}

size_t ValueBytes(const Object& o, size_t cap) {
  size_t n = 0;
  for (const auto& kv : o) {
    n += 8 + kv.key().size() + ValueBytes(kv.value(), cap - std::min(n, cap));
    if (n > cap) break;
  }
  return n;
}

}  // namespace oxvane::json
