/*
 * Compares, reads and prints JSON values, derives record IDs and parses times. DiffFields asks
 * SameValue about each wanted field; SameValue brings both sides to one number type with
 * Normalize, then goes by the wanted value's kind, using DeepEqual for structures, ParseTime for
 * two texts and PlainNumber for text against a number. The functions share no changeable state.
 * Failed parses come back as an empty optional, and Str gives an empty string for a missing or
 * non-text field.
 */
#include "demo/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/crypto/hash.h"

namespace oxvane::demo {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of a canonical UUID text (known to be well formed).
std::string UUIDBytes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])));
    i += 2;
  }
  return out;
}

// The whole text has to be a number: "73.5" parses, while "73.5 h" stops short of the end and
// gives nothing.
std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars takes no leading "+", which a float parser accepts.
  std::string_view digits = s.front() == '+' ? s.substr(1) : s;
  double d = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return d;
}

// Reads exactly `n` decimal digits at s[*i].
std::optional<int> Digits(std::string_view s, size_t* i, size_t n) {
  if (*i + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  *i += n;
  return v;
}

bool Expect(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

// m must be 1 to 12, as it indexes kDays. By the 400-year rule February has 29 days in 2000 but 28
// in 1900.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

// Null, "", [] and {} all count as empty. False and 0 do not, so SameValue tells them from a
// missing field.
bool IsEmpty(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::string:
      return v.get_string().empty();
    case boost::json::kind::array:
      return v.get_array().empty();
    case boost::json::kind::object:
      return v.get_object().empty();
    default:
      return false;
  }
}

// The limit counts bytes and leaves out the added " ...". With limit 2, "aéb" would be split
// inside the two-byte é, so n goes back to 1 and the result is "a ...".
std::string Cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Back off to the start of a character, so the text stays valid UTF-8.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n)) + " ...";
}

// Hashes the namespace bytes and "table/key" into a name-based UUID (version 5). The same table
// and key give the same ID in each run, so a record can be found again without storing its ID.
std::string RecId(std::string_view table, std::string_view key) {
  std::string input = UUIDBytes(kRecordNamespace);
  input.append(table).append("/").append(key);
  std::string h = crypto::Sha1(input);
  h.resize(16);
  // Byte 6 gets version 5 in its upper half, so 0xAB becomes 0x5B; byte 8 gets the variant bits 10
  // at the top.
  h[6] = static_cast<char>((static_cast<unsigned char>(h[6]) & 0x0f) | 0x50);
  h[8] = static_cast<char>((static_cast<unsigned char>(h[8]) & 0x3f) | 0x80);
  std::string hex = crypto::HexEncode(h);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

// Entries whose field is missing or not text are passed over. The result points into the list, so
// it is valid only as long as the list is unchanged.
const json::Object* FindByField(const std::vector<json::Object>& list, std::string_view field,
                                std::string_view value) {
  for (const json::Object& entry : list) {
    const json::Value* v = entry.if_contains(field);
    if (v != nullptr && v->is_string() && v->get_string() == value) return &entry;
  }
  return nullptr;
}

const json::Value* Member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

std::string Str(const json::Object& obj, std::string_view key) {
  const json::Value* v = obj.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string Str(const json::Value& v, std::string_view key) {
  return v.is_object() ? Str(v.get_object(), key) : std::string();
}

// Turns integers at any depth into doubles, because DeepEqual compares kinds first and would hold
// 5 and 5.0 apart.
json::Value Normalize(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::array: {
      json::Array out;
      out.reserve(v.get_array().size());
      for (const json::Value& e : v.get_array()) out.push_back(Normalize(e));
      return out;
    }
    case boost::json::kind::object: {
      json::Object out;
      for (const auto& kv : v.get_object()) out[kv.key()] = Normalize(kv.value());
      return out;
    }
    default:
      return v;
  }
}

bool DeepEqual(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::array: {
      const json::Array& x = a.get_array();
      const json::Array& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!DeepEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const json::Object& x = a.get_object();
      const json::Object& y = b.get_object();
      // With equal sizes, finding each key of x in y proves the key sets equal, whatever their
      // order.
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        const json::Value* other = y.if_contains(kv.key());
        if (other == nullptr || !DeepEqual(kv.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Extra keys in have are ignored at the top level only; a nested object has to match in full,
// because DeepEqual compares its size. An empty want holds even when have is null.
bool IncludesKeys(const json::Object& want, const json::Value* have) {
  if (want.empty()) return true;
  if (have == nullptr || !have->is_object()) return false;
  const json::Value w = Normalize(want);
  const json::Value h = Normalize(*have);
  for (const auto& kv : w.get_object()) {
    const json::Value* v = h.get_object().if_contains(kv.key());
    if (v == nullptr || !DeepEqual(kv.value(), *v)) return false;
  }
  return true;
}

// The arguments are not interchangeable, as the wanted value's kind picks the rule. Wanted 5610
// accepts the text "5610.0", which is parsed, but wanted text "5610.0" does not accept the number
// 5610, which prints as "5610".
bool SameValue(const json::Value& want_raw, const json::Value& have_raw) {
  const json::Value want = Normalize(want_raw);
  const json::Value have = Normalize(have_raw);
  if (IsEmpty(want) && IsEmpty(have)) return true;
  if (want.is_null()) return false;
  if (want.is_bool()) {
    bool w = want.get_bool();
    if (have.is_bool()) return have.get_bool() == w;
    if (have.is_double()) return (have.get_double() != 0) == w;
    if (have.is_string()) {
      std::string_view s = have.get_string();
      return (s == "1" || s == "true") == w;
    }
    return false;
  }
  if (want.is_double()) {
    std::optional<double> h;
    if (have.is_double()) h = have.get_double();
    if (have.is_string()) h = ParseDouble(have.get_string());
    return h.has_value() && std::fabs(*h - want.get_double()) < 1e-9;
  }
  if (want.is_object() || want.is_array()) {
    // A structure may come back as JSON text, so wanted [1,2] matches "[1, 2]"; text that does not
    // parse counts as different.
    if (have.is_string()) {
      Result<json::Value> parsed = json::Parse(have.get_string());
      return parsed.ok() && DeepEqual(want, Normalize(*parsed));
    }
    return DeepEqual(want, have);
  }
  std::string_view w = want.get_string();
  if (have.is_string()) {
    std::string_view h = have.get_string();
    if (w == h) return true;
    // Different spellings of one instant are equal: "2026-12-14T12:00:00Z" and
    // "2026-12-14T13:00:00+01:00".
    std::optional<SystemTime> tw = ParseTime(w);
    std::optional<SystemTime> th = ParseTime(h);
    return tw.has_value() && th.has_value() && *tw == *th;
  }
  if (have.is_double()) return PlainNumber(have.get_double()) == w;
  return false;
}

// Takes a date alone or with a time. Without a zone the result is the same as with "Z", so
// "2026-12-14" equals "2026-12-14T00:00:00Z". Leftover characters reject the whole text.
std::optional<SystemTime> ParseTime(std::string_view s) {
  size_t i = 0;
  auto year = Digits(s, &i, 4);
  if (!year || !Expect(s, &i, '-')) return std::nullopt;
  auto month = Digits(s, &i, 2);
  if (!month || !Expect(s, &i, '-')) return std::nullopt;
  auto day = Digits(s, &i, 2);
  // The month range is tested before DaysInMonth is called, which would otherwise index outside
  // its table for month 0 or 13.
  if (!day || *month < 1 || *month > 12 || *day < 1 ||
      static_cast<unsigned>(*day) > DaysInMonth(*year, static_cast<unsigned>(*month))) {
    return std::nullopt;
  }
  int64_t secs =
      DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400;
  std::chrono::nanoseconds frac{0};
  if (i < s.size()) {
    char sep = s[i++];
    if (sep != 'T' && sep != ' ') return std::nullopt;
    auto hh = Digits(s, &i, 2);
    if (!hh || !Expect(s, &i, ':')) return std::nullopt;
    auto mm = Digits(s, &i, 2);
    if (!mm || !Expect(s, &i, ':')) return std::nullopt;
    auto ss = Digits(s, &i, 2);
    if (!ss || *hh > 23 || *mm > 59 || *ss > 59) return std::nullopt;
    secs += *hh * 3600 + *mm * 60 + *ss;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      ++i;
      size_t start = i;
      int64_t ns = 0;
      int scale = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits after the ninth are read but dropped, which keeps ns from overflowing. For ".5",
        // ns is 5 at scale 1, and eight more factors of ten make it 500000000.
        if (scale < 9) {
          ns = ns * 10 + (s[i] - '0');
          ++scale;
        }
        ++i;
      }
      if (i == start) return std::nullopt;
      for (; scale < 9; ++scale) ns *= 10;
      frac = std::chrono::nanoseconds(ns);
    }
    if (i < s.size()) {
      // A zone only follows the "T" form.
      if (sep != 'T') return std::nullopt;
      if (s[i] == 'Z') {
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        auto oh = Digits(s, &i, 2);
        if (!oh || !Expect(s, &i, ':')) return std::nullopt;
        auto om = Digits(s, &i, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // An offset ahead of UTC is taken off: 13:00 at +01:00 becomes 12:00.
        secs -= sign * (*oh * 3600 + *om * 60);
      } else {
        return std::nullopt;
      }
      if (i != s.size()) return std::nullopt;
    }
  }
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(secs) + frac));
}

std::vector<std::string> DiffFields(const json::Object& want, const json::Object& have) {
  static const json::Value kNull;
  std::vector<std::string> keys;
  for (const auto& kv : want) {
    // A missing field is compared as null, so a wanted "" or [] is no difference. Keys found only
    // in have are not looked at.
    const json::Value* h = have.if_contains(kv.key());
    if (!SameValue(kv.value(), h != nullptr ? *h : kNull)) keys.emplace_back(kv.key());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string PlainNumber(double d) {
  if (!std::isfinite(d)) return fmt::format("{}", d);
  // Fixed notation writes out each digit, and the largest finite double has 309 before the point.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, ptr);
}

std::string PlainText(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      double d = v.get_double();
      // Whole numbers go through PlainNumber because fmt would print 1e16 as "1e+16".
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) return PlainNumber(d);
      return fmt::format("{}", d);
    }
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::array: {
      std::vector<std::string> parts;
      for (const json::Value& e : v.get_array()) parts.push_back(PlainText(e));
      return "[" + Join(parts, " ") + "]";
    }
    case boost::json::kind::object: {
      std::vector<std::pair<std::string, const json::Value*>> entries;
      for (const auto& kv : v.get_object())
        entries.emplace_back(std::string(kv.key()), &kv.value());
      // Sorting makes the text independent of key order: {"tasks":9,"done":4} prints as map[done:4
      // tasks:9].
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::string> parts;
      for (const auto& [k, val] : entries) parts.push_back(k + ":" + PlainText(*val));
      return "map[" + Join(parts, " ") + "]";
    }
  }
  return "";
}

}  // namespace oxvane::demo
