// The language's own functions (those without a predicate argument; the
// predicate ones live in the evaluator).

#include <locale.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstring>
#include <cwctype>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/expr/json.h"
#include "lib/expr/program.h"
#include "lib/expr/timefmt.h"
#include "lib/expr/zone.h"

namespace oxvane::expr {

namespace {

// One row per function: name, id, fewest and most arguments with -1 for no upper limit, then two
// flags, the first of which is set for the functions that can take a predicate. FindBuiltin and
// BuiltinName search the rows in order and take the first match, so names and ids must stay
// unique. A new row without the first flag also needs a case in CallBuiltin, or its calls end in
// "unknown function".
constexpr BuiltinInfo kBuiltins[] = {
    {"all", Builtin::kAll, 2, 2, true, false},
    {"none", Builtin::kNone, 2, 2, true, false},
    {"any", Builtin::kAny, 2, 2, true, false},
    {"one", Builtin::kOne, 2, 2, true, false},
    {"filter", Builtin::kFilter, 2, 2, true, false},
    {"map", Builtin::kMap, 2, 2, true, false},
    {"find", Builtin::kFind, 2, 2, true, false},
    {"findIndex", Builtin::kFindIndex, 2, 2, true, false},
    {"findLast", Builtin::kFindLast, 2, 2, true, false},
    {"findLastIndex", Builtin::kFindLastIndex, 2, 2, true, false},
    {"count", Builtin::kCount, 1, 2, true, false},
    {"sum", Builtin::kSum, 1, 2, true, false},
    {"groupBy", Builtin::kGroupBy, 2, 2, true, false},
    {"sortBy", Builtin::kSortBy, 2, 3, true, false},
    {"reduce", Builtin::kReduce, 2, 3, true, false},
    {"len", Builtin::kLen, 1, 1, false, true},
    {"type", Builtin::kType, 1, 1, false, true},
    {"abs", Builtin::kAbs, 1, 1, false, true},
    {"ceil", Builtin::kCeil, 1, 1, false, true},
    {"floor", Builtin::kFloor, 1, 1, false, true},
    {"round", Builtin::kRound, 1, 1, false, true},
    {"int", Builtin::kInt, 1, 1, false, true},
    {"float", Builtin::kFloat, 1, 1, false, true},
    {"string", Builtin::kString, 1, 1, false, true},
    {"trim", Builtin::kTrim, 1, 2, false, true},
    {"trimPrefix", Builtin::kTrimPrefix, 1, 2, false, true},
    {"trimSuffix", Builtin::kTrimSuffix, 1, 2, false, true},
    {"upper", Builtin::kUpper, 1, 1, false, true},
    {"lower", Builtin::kLower, 1, 1, false, true},
    {"split", Builtin::kSplit, 2, 3, false, false},
    {"splitAfter", Builtin::kSplitAfter, 2, 3, false, false},
    {"replace", Builtin::kReplace, 3, 4, false, false},
    {"repeat", Builtin::kRepeat, 2, 2, false, false},
    {"join", Builtin::kJoin, 1, 2, false, false},
    {"indexOf", Builtin::kIndexOf, 2, 2, false, true},
    {"lastIndexOf", Builtin::kLastIndexOf, 2, 2, false, true},
    {"hasPrefix", Builtin::kHasPrefix, 2, 2, false, true},
    {"hasSuffix", Builtin::kHasSuffix, 2, 2, false, true},
    {"max", Builtin::kMax, 1, -1, false, false},
    {"min", Builtin::kMin, 1, -1, false, false},
    {"mean", Builtin::kMean, 1, -1, false, false},
    {"median", Builtin::kMedian, 1, -1, false, false},
    {"toJSON", Builtin::kToJSON, 1, 1, false, false},
    {"fromJSON", Builtin::kFromJSON, 1, 1, false, false},
    {"toBase64", Builtin::kToBase64, 1, 1, false, false},
    {"fromBase64", Builtin::kFromBase64, 1, 1, false, false},
    {"now", Builtin::kNow, 0, 0, false, false},
    {"duration", Builtin::kDuration, 1, 1, false, true},
    {"date", Builtin::kDate, 1, 4, false, true},
    {"timezone", Builtin::kTimezone, 1, 1, false, true},
    {"first", Builtin::kFirst, 1, 1, false, false},
    {"last", Builtin::kLast, 1, 1, false, false},
    {"get", Builtin::kGet, 2, 2, false, false},
    {"take", Builtin::kTake, 2, 2, false, false},
    {"keys", Builtin::kKeys, 1, 1, false, false},
    {"values", Builtin::kValues, 1, 1, false, false},
    {"toPairs", Builtin::kToPairs, 1, 1, false, false},
    {"fromPairs", Builtin::kFromPairs, 1, 1, false, false},
    {"uniq", Builtin::kUniq, 1, 1, false, false},
    {"sort", Builtin::kSort, 1, 2, false, false},
    {"bitand", Builtin::kBitand, 2, 2, false, true},
    {"bitor", Builtin::kBitor, 2, 2, false, true},
    {"bitxor", Builtin::kBitxor, 2, 2, false, true},
    {"bitnand", Builtin::kBitnand, 2, 2, false, true},
    {"bitnot", Builtin::kBitnot, 1, 1, false, true},
    {"bitshl", Builtin::kBitshl, 2, 2, false, true},
    {"bitshr", Builtin::kBitshr, 2, 2, false, true},
    {"bitushr", Builtin::kBitushr, 2, 2, false, true},
};

// Decodes one code point; a bad byte gives U+FFFD and advances by one.
uint32_t DecodeUtf8(std::string_view s, size_t& i) {
  // `i` must be below s.size(); it moves past the bytes read, which is how the callers' loops
  // advance. A negative result from DecodeRune marks a bad byte and becomes U+FFFD, so a caller
  // that must tell it from a real U+FFFD compares how far `i` moved.
  size_t len = 1;
  int cp = DecodeRune(s, i, &len);
  i += len;
  return cp < 0 ? 0xFFFD : static_cast<uint32_t>(cp);
}

void EncodeUtf8(std::string& out, uint32_t cp) { AppendRune(&out, static_cast<int>(cp)); }

// unicode.IsSpace: the white space strings.TrimSpace removes.
bool IsGoSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool HasRune(std::string_view set, uint32_t r) {
  // The set is decoded again on every call, so each character tested costs up to its whole length;
  // trim charges for that. Bad bytes on either side read as U+FFFD and so match one another.
  for (size_t i = 0; i < set.size();)
    if (DecodeUtf8(set, i) == r) return true;
  return false;
}

// `s` without the leading and trailing characters for which `drop` holds.
template <typename F>
std::string_view TrimRunes(std::string_view s, F drop) {
  size_t b = 0;
  while (b < s.size()) {
    size_t next = b;
    if (!drop(DecodeUtf8(s, next))) break;
    b = next;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    // Continuation bytes have the form 10xxxxxx, which the mask 0xC0 brings out as 0x80. The walk
    // back stops at `b` and after four bytes, the longest UTF-8 character. For the two bytes C2 A0
    // it goes from A0 to C2, and decoding there gives 0xA0, a space.
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4)
      --start;
    size_t probe = start;
    uint32_t r = DecodeUtf8(s, probe);
    // Decoding forward must end exactly at `e`; otherwise the bytes in between are broken, and
    // only the last one is judged, as U+FFFD.
    if (probe != e) {  // not one whole character: treat the last byte alone
      start = e - 1;
      r = 0xFFFD;
    }
    if (!drop(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// glibc's C.UTF-8 tables carry Unicode's simple case mappings.
locale_t Utf8Locale() {
  // Made once, on first use, and kept for the life of the process. It is null when the system
  // lacks that locale; the callers then leave characters beyond ASCII unchanged and count none of
  // them as letters.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

template <typename F>
std::string MapRunes(std::string_view s, F f) {
  // `f` must map ASCII to ASCII, because its result for such a byte is stored as one char. Other
  // characters are decoded and encoded again, so the output can differ in length from the input
  // and a bad byte is handed to `f` as U+FFFD.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(f(b));
      ++i;
      continue;
    }
    EncodeUtf8(out, f(DecodeUtf8(s, i)));
  }
  return out;
}

const std::string& Str(const Value& v, const char* fn) {
  // Fail does not return, so the kind is certain at the return below. The result refers to the
  // string held by `v` and is valid no longer than that; `fn` is just the name shown in the error.
  if (v.kind() != Kind::kString)
    Fail(fmt::format("{}: expected string, but got {}", fn, TypeName(v)));
  return v.as_string();
}

const std::vector<Value>& Arr(const Value& v, const char* fn) {
  if (v.kind() != Kind::kArray)
    Fail(fmt::format("{}: expected array, but got {}", fn, TypeName(v)));
  return v.as_array();
}

const MapObject& MapOf(const Value& v, const char* fn) {
  if (v.kind() != Kind::kMap) Fail(fmt::format("{}: expected map, but got {}", fn, TypeName(v)));
  return v.as_map();
}

int64_t IntArg(const Value& v, const char* fn) {
  if (v.kind() != Kind::kInt && v.kind() != Kind::kUint && v.kind() != Kind::kFloat)
    Fail(fmt::format("{}: expected integer, but got {}", fn, TypeName(v)));
  return ToInt(v, fn);
}

// The numbers of max/min/mean/median: the arguments, arrays flattened.
void CollectNumbers(Vm& vm, std::span<const Value> args, const char* fn, std::vector<Value>& out,
                    int depth = 0) {
  vm.ChargeElements(args.size());
  for (const Value& a : args) {
    // Arrays open up to two levels below the argument list: max([[1, 2], 3]) compares 1, 2 and 3,
    // while an array inside [1, 2] falls through to the type error.
    if (a.kind() == Kind::kArray && depth < 2) {
      CollectNumbers(vm, a.as_array(), fn, out, depth + 1);
    } else if (a.is_number()) {
      out.push_back(a);
    } else {
      Fail(fmt::format("{}: invalid argument of type {}", fn, TypeName(a)));
    }
  }
}

std::vector<Value> Split(Vm& vm, std::string_view s, std::string_view sep, int64_t n, bool after) {
  // `n` limits the number of parts: zero gives an empty list, a negative number sets no limit, and
  // otherwise the last part holds the unsplit rest. With `after` the separator stays at the end of
  // the part it closes.
  vm.ChargeScan(s.size());
  std::vector<Value> out;
  if (n == 0) return out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      // With one part left to fill, the remaining text goes in whole: "abc" with n = 2 gives "a"
      // and "bc".
      if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) {
        out.push_back(vm.MakeString(std::string(s.substr(i))));
        return out;
      }
      size_t start = i;
      DecodeUtf8(s, i);
      vm.ChargeElements(1);
      out.push_back(vm.MakeString(std::string(s.substr(start, i - start))));
    }
    return out;
  }
  size_t pos = 0;
  // Stops one part short of `n`, as the rest is added after the loop: "a,b,c" with n = 2 cuts once
  // and gives "a" and "b,c".
  while (n < 0 || static_cast<int64_t>(out.size()) < n - 1) {
    size_t k = s.find(sep, pos);
    if (k == std::string_view::npos) break;
    vm.ChargeElements(1);
    size_t end = after ? k + sep.size() : k;
    out.push_back(vm.MakeString(std::string(s.substr(pos, end - pos))));
    pos = k + sep.size();
  }
  // The rest is added even when empty, so "a," gives "a" and "", and an empty text gives a single
  // empty part.
  vm.ChargeElements(1);
  out.push_back(vm.MakeString(std::string(s.substr(pos))));
  return out;
}

// strings.Replace: the first `n` non-overlapping instances of `from`
// replaced (all when `n` is negative); an empty `from` matches at the start
// and after every character.
std::string ReplaceN(Vm& vm, std::string_view s, std::string_view from, std::string_view to,
                     int64_t n) {
  std::string out;
  if (n == 0) {
    vm.ChargeBytes(s.size());
    return std::string(s);
  }
  if (from.empty()) {
    // There is one more place to match than there are characters: with "-" as `to`, "ab" has three
    // and becomes "-a-b-". A limit cuts `times` down, and the text not yet reached is appended
    // untouched after the loop.
    size_t runes = CharCount(s);
    size_t times = n < 0 ? runes + 1 : std::min(runes + 1, static_cast<size_t>(n));
    // Charged in full before any text is built, since a long `to` can make the result many times
    // the size of the input.
    vm.ChargeBytes(s.size() + times * to.size());
    size_t i = 0;
    for (size_t k = 0; k < times; ++k) {
      out += to;
      if (i >= s.size()) break;
      size_t start = i;
      DecodeUtf8(s, i);
      out.append(s.substr(start, i - start));
    }
    out.append(s.substr(i));
    return out;
  }
  size_t pos = 0;
  for (int64_t done = 0; n < 0 || done < n; ++done) {
    size_t k = s.find(from, pos);
    if (k == std::string_view::npos) break;
    out.append(s.substr(pos, k - pos));
    out += to;
    vm.ChargeBytes(k - pos + to.size());
    pos = k + from.size();
  }
  out.append(s.substr(pos));
  vm.ChargeBytes(s.size() - pos);
  return out;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string ToBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  if (i < in.size()) {
    // One or two bytes are left. They become the high bytes of a 24-bit group whose missing bytes
    // are zero, and "=" marks each missing byte: "M" (0x4D) gives indexes 19 and 16, so "TQ==".
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string FromBase64(std::string_view in) {
  if (in.size() % 4 != 0) Fail("illegal base64 data at input byte " + std::to_string(in.size()));
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      int v;
      // Padding counts only in the third and fourth place of the last group. Anywhere else "="
      // goes to the lookup below, which does not find it.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        v = 0;
      } else {
        // Once a "=" was seen no more data may follow, so "TQ=A" is refused. The NUL test is
        // needed because strchr also finds the terminator of kB64, which would give the value 64.
        const char* p = pad == 0 && c != '\0' ? std::strchr(kB64, c) : nullptr;
        if (p == nullptr) Fail("illegal base64 data at input byte " + std::to_string(i + k));
        v = static_cast<int>(p - kB64);
      }
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(n >> 16);
    // A group yields three bytes less one for each "=": "TQ==" has pad = 2 and gives the single
    // byte 0x4D.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Go's encoding/json number form: plain digits unless tiny or huge.
void AppendJsonFloat(std::string& out, double f) {
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7", as Go writes it.
    size_t e = s.find('e');
    // to_chars writes at least two exponent digits. The test asks for "e", a sign and exactly two
    // digits of which the first is 0, so "1e-10" keeps both of its digits.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4)
      s.erase(e + 2, 1);
    out += s;
    return;
  }
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    size_t start = i;
    uint32_t cp = DecodeUtf8(s, i);
    // A bad byte decodes to U+FFFD in a step of one; a real U+FFFD takes three bytes and is copied
    // like other text.
    if (cp == 0xFFFD && i - start == 1) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

// A time as JSON writes it: RFC 3339 with the fraction when not zero; none
// for a year outside 0 to 9999, which that form cannot show.
std::optional<std::string> Rfc3339(const Value& t) {
  std::string text = FormatGoLayout("2006-01-02T15:04:05.999999999Z07:00", t.time_seconds(),
                                    t.time_nanosecond(), t.time_zone());
  // A four-digit year puts the first "-" at index 4. Year 10000 puts it at 5 and a negative year
  // starts with it, so both give nullopt.
  if (text.empty() || text[0] == '-' || text.find('-') != 4) return std::nullopt;
  return text;
}

// Writes `v` as indented JSON, calling itself for array items and map values. `indent` is the
// level of the line on which the value starts: its members go one level deeper and the closing
// bracket returns to it. In {"a": [1]} the 1 is at level 2, four spaces in. Map entries keep their
// stored order.
void AppendJson(Vm& vm, std::string& out, const Value& v, int indent) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  // Nothing is charged while the text grows, so its length so far is held against the remaining
  // budget before every value. This stops a huge result early instead of after it is complete.
  if (out.size() > vm.RemainingBytes()) Fail("memory budget exceeded: strings too large");
  switch (v.kind()) {
    case Kind::kNil:
      out += "null";
      break;
    case Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Kind::kInt:
      out += std::to_string(v.as_int());
      break;
    case Kind::kUint:
      out += std::to_string(v.as_uint());
      break;
    case Kind::kFloat:
      // JSON has no form for NaN or the infinities, and to_chars would write them as words.
      if (!std::isfinite(v.as_float())) Fail("json: unsupported value: " + FormatValue(v));
      AppendJsonFloat(out, v.as_float());
      break;
    case Kind::kString:
      AppendJsonString(out, v.as_string());
      break;
    case Kind::kTime: {
      std::optional<std::string> t = Rfc3339(v);
      if (!t)
        Fail(
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
            "of range [0,9999]");
      AppendJsonString(out, *t);
      break;
    }
    case Kind::kLocation:
      out += "{}";
      break;
    case Kind::kDuration:
      out += std::to_string(v.duration_nanos());
      break;
    case Kind::kFunc:
      Fail("json: unsupported type: func");
    case Kind::kArray: {
      const auto& items = v.as_array();
      if (items.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        newline(indent + 1);
        AppendJson(vm, out, items[i], indent + 1);
      }
      newline(indent);
      out += ']';
      break;
    }
    case Kind::kMap: {
      const auto& entries = v.as_map().entries;
      if (entries.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        newline(indent + 1);
        AppendJsonString(out, entries[i].first);
        out += ": ";
        AppendJson(vm, out, entries[i].second, indent + 1);
      }
      newline(indent);
      out += '}';
      break;
    }
  }
}

Value FromJsonDepth(const boost::json::value& v, uint32_t depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Value();
    case boost::json::kind::bool_:
      return Value::Bool(v.get_bool());
    case boost::json::kind::int64:
      return Value::Int(v.get_int64());
    case boost::json::kind::uint64:
      return Value::Uint(v.get_uint64());
    case boost::json::kind::double_:
      return Value::Float(v.get_double());
    case boost::json::kind::string:
      return Value::String(std::string(v.get_string()));
    case boost::json::kind::array: {
      // A container at the depth limit is replaced by nil, without an error, which also bounds the
      // recursion. Numbers, strings and other plain values at that depth are kept.
      if (depth >= kMaxValueDepth) return Value();
      std::vector<Value> items;
      items.reserve(v.get_array().size());
      for (const auto& i : v.get_array()) items.push_back(FromJsonDepth(i, depth + 1));
      return Value::Array(std::move(items));
    }
    case boost::json::kind::object: {
      if (depth >= kMaxValueDepth) return Value();
      std::vector<std::pair<std::string, Value>> entries;
      entries.reserve(v.get_object().size());
      for (const auto& kv : v.get_object())
        entries.emplace_back(std::string(kv.key()), FromJsonDepth(kv.value(), depth + 1));
      return Value::Map(std::move(entries));
    }
  }
  return Value();
}

// Numbers decoded from JSON text are floats, as the language reads them.
Value FromJsonText(Vm& vm, const boost::json::value& v, uint32_t depth) {
  // Integers must be caught here because FromJsonDepth would keep them as Int or Uint. Converting
  // to double rounds beyond 2^53: 9007199254740993 is read as 9007199254740992.
  switch (v.kind()) {
    case boost::json::kind::int64:
      return Value::Float(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64:
      return Value::Float(static_cast<double>(v.get_uint64()));
    case boost::json::kind::array: {
      // Too deep a value is an error here, unlike in FromJsonDepth, which puts nil in its place.
      if (depth >= kMaxValueDepth) Fail("fromJSON: value nested too deeply");
      std::vector<Value> items;
      for (const auto& i : v.get_array()) items.push_back(FromJsonText(vm, i, depth + 1));
      return vm.MakeArray(std::move(items));
    }
    case boost::json::kind::object: {
      if (depth >= kMaxValueDepth) Fail("fromJSON: value nested too deeply");
      std::vector<std::pair<std::string, Value>> entries;
      for (const auto& kv : v.get_object())
        entries.emplace_back(std::string(kv.key()), FromJsonText(vm, kv.value(), depth + 1));
      return vm.MakeMap(std::move(entries));
    }
    default:
      return FromJsonDepth(v, depth);
  }
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int32_t ZoneArg(const Value& v, const char* fn) {
  const std::string& name = Str(v, fn);
  int32_t zone = FindZone(name);
  if (zone < 0) Fail("unknown time zone " + name);
  return zone;
}

// A location, or the name of a zone.
int32_t ZoneOf(const Value& v, const char* fn) {
  if (v.kind() == Kind::kLocation) return v.time_zone();
  return ZoneArg(v, fn);
}

Value TimeOf(const ParsedTime& t) { return Value::TimeAt(t.unix_seconds, t.nanos, t.zone); }

// date(text), date(text, layout), date(text, layout, zone name), each
// optionally after a location in which a text without a zone is read.
Value ParseDate(std::span<const Value> args) {
  int32_t zone = kUtcZone;
  // A leading location is taken off the list, so that the indexes below mean text, layout and zone
  // name in both forms.
  if (args[0].kind() == Kind::kLocation) {
    zone = args[0].time_zone();
    args = args.subspan(1);
    if (args.empty()) Fail("date: not enough arguments");
  }
  if (args.size() > 3) Fail(fmt::format("date: too many arguments ({})", args.size()));
  const std::string& text = Str(args[0], "date");
  // A zone name given last overrides the leading location.
  if (args.size() == 3) zone = ZoneArg(args[2], "date");
  if (args.size() >= 2) {
    auto t = ParseGoLayout(Str(args[1], "date"), text, zone);
    if (!t)
      Fail(fmt::format("parsing time \"{}\" as \"{}\": cannot parse", text, args[1].as_string()));
    return TimeOf(*t);
  }
  static constexpr std::string_view kLayouts[] = {
      "2006-01-02T15:04:05Z07:00",
      "2006-01-02T15:04:05.999999999Z07:00",
      "2006-01-02",
      "2006-01-02 15:04:05",
      "2006-01-02 15:04:05Z07:00",
      "2006-01-02 15:04:05 -0700",
      "2006-01-02T15:04:05",
      "2006-01-02 15:04",
      "15:04:05",
      "15:04",
      "Mon, 02 Jan 2006 15:04:05 -0700",
      "Mon Jan _2 15:04:05 2006",
      "02 Jan 06 15:04 -0700",
      "02 Jan 06 15:04 MST",
      "Monday, 02-Jan-06 15:04:05 MST",
      "Mon, 02 Jan 2006 15:04:05 MST",
  };
  // The first layout that parses the text wins, so the order matters for a text that fits more
  // than one. `zone` is passed along with each of them.
  for (std::string_view layout : kLayouts) {
    if (auto t = ParseGoLayout(layout, text, zone)) return TimeOf(*t);
  }
  Fail(fmt::format("invalid date {}", text));
}

Value MinMax(Vm& vm, std::span<const Value> args, bool max, const char* fn) {
  std::vector<Value> nums;
  CollectNumbers(vm, args, fn, nums);
  // The table asks for at least one argument, but max([]) meets that and still yields no numbers.
  if (nums.empty()) Fail(fmt::format("{}: not enough arguments", fn));
  Value best = nums[0];
  for (size_t i = 1; i < nums.size(); ++i) {
    int c = Compare(nums[i], best, fn);
    // Only a strict win replaces `best`, so among equal numbers the first is returned, with its
    // own kind.
    if (max ? c == 1 : c == -1) best = nums[i];
  }
  return best;
}

}  // namespace

const BuiltinInfo* FindBuiltin(std::string_view name) {
  for (const BuiltinInfo& b : kBuiltins)
    if (name == b.name) return &b;
  return nullptr;
}

const char* BuiltinName(Builtin id) {
  for (const BuiltinInfo& b : kBuiltins)
    if (b.id == id) return b.name;
  return "?";
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  // The loop header counts while the body moves `i`. A bad byte counts as one character, in step
  // with DecodeUtf8, which ReplaceN needs for its number of places.
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      DecodeUtf8(s, i);
    }
  }
  return n;
}

bool IsLetter(uint32_t rune) {
  // Setting bit 0x20 folds upper case to lower: "A" 0x41 becomes 0x61. "@" becomes 0x60 and "["
  // 0x7B, just outside the range.
  if (rune < 0x80) return (rune | 0x20) >= 'a' && (rune | 0x20) <= 'z';
  locale_t loc = Utf8Locale();
  return loc != nullptr && iswalpha_l(static_cast<wint_t>(rune), loc) != 0;
}

std::string UpperCase(std::string_view s) {
  locale_t loc = Utf8Locale();
  return MapRunes(s, [loc](uint32_t c) -> uint32_t {
    // ASCII needs no locale: the distance between the cases is 32, so 97 ("a") becomes 65 ("A").
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    return loc ? static_cast<uint32_t>(towupper_l(static_cast<wint_t>(c), loc)) : c;
  });
}

std::string LowerCase(std::string_view s) {
  locale_t loc = Utf8Locale();
  return MapRunes(s, [loc](uint32_t c) -> uint32_t {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return loc ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
  });
}

Value FromJson(const boost::json::value& v) { return FromJsonDepth(v, 0); }

boost::json::value ToJson(const Value& v) {
  // Where AppendJson fails on a value JSON cannot show, this gives null: functions, NaN,
  // infinities and years outside 0 to 9999. Locations become {} and durations their nanoseconds,
  // the same in both.
  switch (v.kind()) {
    case Kind::kNil:
    case Kind::kFunc:
      return nullptr;
    case Kind::kBool:
      return v.as_bool();
    case Kind::kInt:
      return v.as_int();
    case Kind::kUint:
      return v.as_uint();
    case Kind::kFloat:
      if (!std::isfinite(v.as_float())) return nullptr;
      return v.as_float();
    case Kind::kString:
      return boost::json::string(v.as_string());
    case Kind::kTime: {
      std::optional<std::string> t = Rfc3339(v);
      if (!t) return nullptr;
      return boost::json::string(*t);
    }
    case Kind::kLocation:
      return boost::json::object();
    case Kind::kDuration:
      return v.duration_nanos();
    case Kind::kArray: {
      boost::json::array a;
      a.reserve(v.as_array().size());
      for (const Value& i : v.as_array()) a.push_back(ToJson(i));
      return a;
    }
    case Kind::kMap: {
      boost::json::object o;
      o.reserve(v.as_map().entries.size());
      for (const auto& [k, val] : v.as_map().entries) o.emplace(k, ToJson(val));
      return o;
    }
  }
  return nullptr;
}

// Runs one built-in on arguments that are already evaluated. Required arguments are indexed
// without a size check, so the caller must have held the call to the counts in kBuiltins; just the
// optional ones are tested here through args.size(). Wrong kinds end in Fail, and the switches
// inside the cases rely on it not returning, as their default branches would otherwise run into
// the next function. Text and list work is charged to `vm`.
Value CallBuiltin(Vm& vm, Builtin id, std::span<const Value> args) {
  switch (id) {
    case Builtin::kCount: {
      int64_t n = 0;
      for (const Value& v : Arr(args[0], "count")) n += Truthy(v, "count") ? 1 : 0;
      return Value::Int(n);
    }
    case Builtin::kSum: {
      // Starting from the integer 0 makes sum([]) an Int; the kind of a longer sum is decided by
      // EvalBinary's addition.
      Value acc = Value::Int(0);
      for (const Value& v : Arr(args[0], "sum")) {
        if (!v.is_number()) Fail(fmt::format("sum: invalid type {}", TypeName(v)));
        acc = EvalBinary(vm, Op::kAdd, acc, v);
      }
      return acc;
    }
    case Builtin::kLen:
      switch (args[0].kind()) {
        case Kind::kString:
          vm.ChargeScan(args[0].as_string().size());
          return Value::Int(static_cast<int64_t>(CharCount(args[0].as_string())));
        case Kind::kArray:
          return Value::Int(static_cast<int64_t>(args[0].as_array().size()));
        case Kind::kMap:
          return Value::Int(static_cast<int64_t>(args[0].as_map().entries.size()));
        default:
          Fail(fmt::format("invalid argument for len (type {})", TypeName(args[0])));
      }
    case Builtin::kType:
      // Times and durations answer with their full type names, which formulas
      // written for the language compare against (type(now()) == "time.Time").
      switch (args[0].kind()) {
        case Kind::kTime:
          return Value::String("time.Time");
        case Kind::kDuration:
          return Value::String("time.Duration");
        case Kind::kLocation:
          return Value::String("time.Location");
        default:
          return Value::String(TypeName(args[0]));
      }
    case Builtin::kAbs:
      switch (args[0].kind()) {
        case Kind::kInt:
          // Negation is done unsigned because -INT64_MIN overflows a signed integer. That one
          // value comes back unchanged.
          return Value::Int(args[0].as_int() < 0
                                ? static_cast<int64_t>(0 - static_cast<uint64_t>(args[0].as_int()))
                                : args[0].as_int());
        case Kind::kUint:
          return args[0];
        case Kind::kFloat:
          return Value::Float(std::fabs(args[0].as_float()));
        default:
          Fail(fmt::format("invalid argument for abs (type {})", TypeName(args[0])));
      }
    case Builtin::kCeil:
    case Builtin::kFloor:
    case Builtin::kRound: {
      const char* fn = id == Builtin::kCeil ? "ceil" : (id == Builtin::kFloor ? "floor" : "round");
      if (!args[0].is_number())
        Fail(fmt::format("invalid argument for {} (type {})", fn, TypeName(args[0])));
      double f = ToFloat(args[0], fn);
      // The result is a Float even for an Int. std::round takes halves away from zero: 2.5 gives 3
      // and -2.5 gives -3.
      return Value::Float(id == Builtin::kCeil    ? std::ceil(f)
                          : id == Builtin::kFloor ? std::floor(f)
                                                  : std::round(f));
    }
    case Builtin::kInt:
      switch (args[0].kind()) {
        case Kind::kInt:
          return args[0];
        case Kind::kUint:
          return Value::Int(static_cast<int64_t>(args[0].as_uint()));
        case Kind::kFloat: {
          double f = args[0].as_float();
          // Casting NaN or an out-of-range double to int64_t is undefined in C++, so these cases
          // are settled first. The bound is 2^63: it does not fit itself, hence >=, while -2^63
          // does, hence <. Other values are cut toward zero: -3.7 gives -3.
          if (std::isnan(f)) return Value::Int(INT64_MIN);
          if (f >= 9.2233720368547758e18) return Value::Int(INT64_MIN);
          if (f < -9.2233720368547758e18) return Value::Int(INT64_MIN);
          return Value::Int(static_cast<int64_t>(f));
        }
        case Kind::kString: {
          const std::string& s = args[0].as_string();
          int64_t out = 0;
          // from_chars takes no leading "+", so one is stepped over. The end pointer must reach
          // the end of the text, which refuses "7 " and "1.5". An overflowing number is reported
          // with the same message.
          auto r =
              std::from_chars(s.data() + (!s.empty() && s[0] == '+'), s.data() + s.size(), out);
          if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
            Fail(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", s));
          return Value::Int(out);
        }
        case Kind::kDuration:
          return Value::Int(args[0].duration_nanos());
        default:
          Fail(fmt::format("invalid operation: int({})", TypeName(args[0])));
      }
    case Builtin::kFloat:
      switch (args[0].kind()) {
        case Kind::kInt:
        case Kind::kUint:
        case Kind::kFloat:
          return Value::Float(ToFloat(args[0], "float"));
        case Kind::kString: {
          const std::string& s = args[0].as_string();
          char* end = nullptr;
          double f = std::strtod(s.c_str(), &end);
          // strtod skips leading white space and stops at the first character it cannot use, so
          // both ends are checked here. A NUL inside the string also stops it short of the end.
          if (s.empty() || end != s.c_str() + s.size() ||
              std::isspace(static_cast<unsigned char>(s[0])))
            Fail(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", s));
          return Value::Float(f);
        }
        default:
          Fail(fmt::format("invalid operation: float({})", TypeName(args[0])));
      }
    case Builtin::kString: {
      if (args[0].kind() == Kind::kString) return args[0];
      std::string s = FormatValue(args[0]);
      return vm.MakeString(std::move(s));
    }
    case Builtin::kTrim: {
      std::string_view s = Str(args[0], "trim");
      vm.ChargeScan(s.size());
      if (args.size() > 1) {
        std::string_view cut = Str(args[1], "trim");
        // HasRune scans the cut set for each character tested, so the charge grows with it: 100
        // bytes against a 32-byte set cost 100 * (1 + 32 / 16) = 300 on top of the 100 above.
        vm.ChargeScan(s.size() * (1 + cut.size() / 16));
        return vm.MakeString(
            std::string(TrimRunes(s, [&](uint32_t r) { return HasRune(cut, r); })));
      }
      return vm.MakeString(std::string(TrimRunes(s, IsGoSpace)));
    }
    case Builtin::kTrimPrefix:
    case Builtin::kTrimSuffix: {
      const char* fn = id == Builtin::kTrimPrefix ? "trimPrefix" : "trimSuffix";
      std::string_view s = Str(args[0], fn);
      // Without a second argument the text to remove is one space, and it is removed at most once.
      std::string_view p = args.size() > 1 ? std::string_view(Str(args[1], fn)) : " ";
      if (id == Builtin::kTrimPrefix && s.substr(0, p.size()) == p) s.remove_prefix(p.size());
      // The length is checked first because s.size() - p.size() would wrap around for a longer
      // suffix. The prefix test needs no such check, as substr(0, n) stops at the end of the text.
      if (id == Builtin::kTrimSuffix && s.size() >= p.size() && s.substr(s.size() - p.size()) == p)
        s.remove_suffix(p.size());
      return vm.MakeString(std::string(s));
    }
    case Builtin::kUpper:
      return vm.MakeString(UpperCase(Str(args[0], "upper")));
    case Builtin::kLower:
      return vm.MakeString(LowerCase(Str(args[0], "lower")));
    case Builtin::kSplit:
    case Builtin::kSplitAfter: {
      const char* fn = id == Builtin::kSplit ? "split" : "splitAfter";
      int64_t n = args.size() > 2 ? IntArg(args[2], fn) : -1;
      return vm.MakeArray(
          Split(vm, Str(args[0], fn), Str(args[1], fn), n, id == Builtin::kSplitAfter));
    }
    case Builtin::kReplace: {
      int64_t n = args.size() > 3 ? IntArg(args[3], "replace") : -1;
      return Value::String(ReplaceN(vm, Str(args[0], "replace"), Str(args[1], "replace"),
                                    Str(args[2], "replace"), n));
    }
    case Builtin::kRepeat: {
      const std::string& s = Str(args[0], "repeat");
      int64_t n = IntArg(args[1], "repeat");
      if (n < 0) Fail("strings: negative Repeat count");
      // An empty text is settled here, before its size can become a divisor or the loop run `n`
      // times for nothing.
      if (s.empty()) return Value::String("");
      // The division keeps the product from wrapping: for 3 bytes the limit is 2^40 / 3 =
      // 366503875925 repeats. Anything beyond is charged as SIZE_MAX.
      if (!s.empty() && static_cast<uint64_t>(n) > (1ull << 40) / s.size())
        vm.ChargeBytes(SIZE_MAX);
      vm.ChargeBytes(s.size() * static_cast<size_t>(n));
      std::string out;
      out.reserve(s.size() * static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) out += s;
      return Value::String(std::move(out));
    }
    case Builtin::kJoin: {
      const auto& items = Arr(args[0], "join");
      std::string_view sep = args.size() > 1 ? std::string_view(Str(args[1], "join")) : "";
      std::string out;
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += Str(items[i], "join");
        // Str above has proved that the item is a string. The separator is charged for the first
        // item too, so ["a", "b"] with ", " pays 6 bytes for 4 written.
        vm.ChargeBytes(sep.size() + items[i].as_string().size());
      }
      return Value::String(std::move(out));
    }
    case Builtin::kIndexOf:
    case Builtin::kLastIndexOf: {
      const char* fn = id == Builtin::kIndexOf ? "indexOf" : "lastIndexOf";
      std::string_view s = Str(args[0], fn), sub = Str(args[1], fn);
      vm.ChargeScan(s.size());
      size_t k = id == Builtin::kIndexOf ? s.find(sub) : s.rfind(sub);
      // The position counts bytes, while len counts characters: "a" in "éa" is at 2.
      return Value::Int(k == std::string_view::npos ? -1 : static_cast<int64_t>(k));
    }
    case Builtin::kHasPrefix:
    case Builtin::kHasSuffix: {
      const char* fn = id == Builtin::kHasPrefix ? "hasPrefix" : "hasSuffix";
      std::string_view s = Str(args[0], fn), p = Str(args[1], fn);
      vm.ChargeScan(p.size());
      if (id == Builtin::kHasPrefix) return Value::Bool(s.substr(0, p.size()) == p);
      return Value::Bool(s.size() >= p.size() && s.substr(s.size() - p.size()) == p);
    }
    case Builtin::kMax:
      return MinMax(vm, args, true, "max");
    case Builtin::kMin:
      return MinMax(vm, args, false, "min");
    case Builtin::kMean:
    case Builtin::kMedian: {
      const char* fn = id == Builtin::kMean ? "mean" : "median";
      std::vector<Value> nums;
      CollectNumbers(vm, args, fn, nums);
      // mean([]) and median([]) give 0, where max and min fail.
      if (nums.empty()) return Value::Float(0);
      std::vector<double> f;
      f.reserve(nums.size());
      for (const Value& v : nums) f.push_back(ToFloat(v, fn));
      if (id == Builtin::kMean) {
        double sum = 0;
        for (double x : f) sum += x;
        return Value::Float(sum / static_cast<double>(f.size()));
      }
      std::sort(f.begin(), f.end());
      // For an odd count `m` is the middle; for an even one the two middle values are f[m - 1] and
      // f[m]: of 1, 2, 3, 4 the median is (2 + 3) / 2 = 2.5.
      size_t m = f.size() / 2;
      return Value::Float(f.size() % 2 ? f[m] : (f[m - 1] + f[m]) / 2);
    }
    case Builtin::kToJSON: {
      std::string out;
      AppendJson(vm, out, args[0], 0);
      return vm.MakeString(std::move(out));
    }
    case Builtin::kFromJSON: {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(Str(args[0], "fromJSON"), ec);
      if (ec) Fail("fromJSON: " + ec.message());
      return FromJsonText(vm, v, 0);
    }
    case Builtin::kToBase64: {
      const std::string& s = Str(args[0], "toBase64");
      vm.ChargeBytes(s.size() / 3 * 4 + 4);
      return Value::String(ToBase64(s));
    }
    case Builtin::kFromBase64:
      // The charge comes before Str checks the kind, so the size is read just for a string; other
      // kinds are charged 0 and fail in Str.
      vm.ChargeScan(args[0].kind() == Kind::kString ? args[0].as_string().size() : 0);
      return vm.MakeString(FromBase64(Str(args[0], "fromBase64")));
    case Builtin::kNow:
      return Value::Time(NowNanos(), 0);
    case Builtin::kDuration: {
      const std::string& s = Str(args[0], "duration");
      auto d = ParseGoDuration(s);
      if (!d) Fail(fmt::format("time: invalid duration \"{}\"", s));
      return Value::Duration(*d);
    }
    case Builtin::kDate:
      return ParseDate(args);
    case Builtin::kTimezone:
      return Value::Location(ZoneArg(args[0], "timezone"));
    case Builtin::kFirst:
    case Builtin::kLast: {
      if (args[0].is_nil()) return Value();
      const auto& items = Arr(args[0], id == Builtin::kFirst ? "first" : "last");
      if (items.empty()) return Value();
      return id == Builtin::kFirst ? items.front() : items.back();
    }
    case Builtin::kGet: {
      const Value& c = args[0];
      if (c.kind() == Kind::kMap) {
        // A key that is not a string is looked up by its formatted text; fromPairs turns such keys
        // into text the same way.
        const Value* v = args[1].kind() == Kind::kString ? c.as_map().Find(args[1].as_string())
                                                         : c.as_map().Find(FormatValue(args[1]));
        return v ? *v : Value();
      }
      if (c.kind() == Kind::kArray &&
          (args[1].kind() == Kind::kInt || args[1].kind() == Kind::kUint)) {
        const auto& items = c.as_array();
        int64_t i = ToInt(args[1], "get");
        // Negative indexes count from the end: with 3 items -1 becomes 2, and -4 becomes -1, which
        // is out of range and gives nil.
        if (i < 0) i += static_cast<int64_t>(items.size());
        if (i < 0 || i >= static_cast<int64_t>(items.size())) return Value();
        return items[static_cast<size_t>(i)];
      }
      return Value();
    }
    case Builtin::kTake: {
      const auto& items = Arr(args[0], "take");
      int64_t n = IntArg(args[1], "take");
      // A negative count must become zero before the cast, or it would turn into a huge size_t and
      // take everything.
      if (n < 0) n = 0;
      size_t k = std::min(items.size(), static_cast<size_t>(n));
      return vm.MakeArray(
          std::vector<Value>(items.begin(), items.begin() + static_cast<ptrdiff_t>(k)));
    }
    case Builtin::kKeys:
    case Builtin::kValues:
    case Builtin::kToPairs: {
      const auto& m = MapOf(args[0], id == Builtin::kKeys     ? "keys"
                                     : id == Builtin::kValues ? "values"
                                                              : "toPairs");
      std::vector<Value> out;
      out.reserve(m.entries.size());
      vm.ChargeElements(m.entries.size() * (id == Builtin::kToPairs ? 3 : 1));
      for (const auto& [k, v] : m.entries) {
        if (id == Builtin::kKeys) {
          out.push_back(Value::String(k));
        } else if (id == Builtin::kValues) {
          out.push_back(v);
        } else {
          out.push_back(Value::Array({Value::String(k), v}));
        }
      }
      return vm.MakeArray(std::move(out));
    }
    case Builtin::kFromPairs: {
      std::vector<std::pair<std::string, Value>> entries;
      for (const Value& p : Arr(args[0], "fromPairs")) {
        const auto& pair = Arr(p, "fromPairs");
        if (pair.size() != 2) Fail("fromPairs: invalid pair");
        entries.emplace_back(
            pair[0].kind() == Kind::kString ? pair[0].as_string() : FormatValue(pair[0]), pair[1]);
      }
      return vm.MakeMap(std::move(entries));
    }
    case Builtin::kUniq: {
      std::vector<Value> out;
      for (const Value& v : Arr(args[0], "uniq")) {
        bool seen = false;
        for (const Value& o : out) {
          // An element is compared with the distinct ones found so far until one matches, so the
          // work can be quadratic: 100 different items take 4950 comparisons, each charged as a
          // step. The first of equal items is kept, and the order stays.
          vm.ChargeSteps(1);
          if (Equal(o, v)) {
            seen = true;
            break;
          }
        }
        if (!seen) out.push_back(v);
      }
      return vm.MakeArray(std::move(out));
    }
    case Builtin::kSort: {
      std::vector<Value> out = Arr(args[0], "sort");
      bool desc = false;
      if (args.size() > 1) {
        const std::string& o = Str(args[1], "sort");
        if (o != "asc" && o != "desc") Fail("sort: unknown order, use asc or desc");
        desc = o == "desc";
      }
      // stable_sort needs a strict order, so equal items must give false in both directions.
      // Descending flips the test instead of reversing the result, and thus equal items keep their
      // input order there too.
      std::stable_sort(out.begin(), out.end(), [&](const Value& a, const Value& b) {
        vm.ChargeSteps(1);
        int c = Compare(a, b, "sort");
        return desc ? c == 1 : c == -1;
      });
      return vm.MakeArray(std::move(out));
    }
    case Builtin::kBitand:
    case Builtin::kBitor:
    case Builtin::kBitxor:
    case Builtin::kBitnand:
    case Builtin::kBitshl:
    case Builtin::kBitshr:
    case Builtin::kBitushr: {
      if ((args[0].kind() != Kind::kInt && args[0].kind() != Kind::kUint) ||
          (args[1].kind() != Kind::kInt && args[1].kind() != Kind::kUint))
        Fail(fmt::format("invalid operation: bitwise on {} and {}", TypeName(args[0]),
                         TypeName(args[1])));
      int64_t a = ToInt(args[0], "bit"), b = ToInt(args[1], "bit");
      auto ua = static_cast<uint64_t>(a);
      switch (id) {
        case Builtin::kBitand:
          return Value::Int(a & b);
        case Builtin::kBitor:
          return Value::Int(a | b);
        case Builtin::kBitxor:
          return Value::Int(a ^ b);
        case Builtin::kBitnand:
          // Clears in `a` the bits that are set in `b`: bitnand(6, 3) is 4.
          return Value::Int(a & ~b);
        default:
          break;
      }
      if (b < 0) Fail("invalid operation: negative shift count");
      // Shifting a 64-bit value by 64 or more is undefined in C++, so those counts are answered
      // directly: 0, or -1 when bitshr fills with the sign of a negative number. bitshr(-8, 1) is
      // -4, while bitushr(-1, 60) shifts in zeros and gives 15.
      if (id == Builtin::kBitshl) return Value::Int(b >= 64 ? 0 : static_cast<int64_t>(ua << b));
      if (id == Builtin::kBitshr) return Value::Int(b >= 64 ? (a < 0 ? -1 : 0) : a >> b);
      return Value::Int(b >= 64 ? 0 : static_cast<int64_t>(ua >> b));
    }
    case Builtin::kBitnot:
      if (args[0].kind() != Kind::kInt && args[0].kind() != Kind::kUint)
        Fail(fmt::format("invalid operation: bitnot on {}", TypeName(args[0])));
      return Value::Int(~ToInt(args[0], "bitnot"));
    default:
      break;
  }
  Fail("unknown function");
}

// Runs a method on a duration, a location or a time. `self` must be one of these, as whatever is
// not a duration or location is read as a time. Names are compared exactly, and no table such as
// kBuiltins describes the argument counts, so each branch checks them with `want`.
Value CallMethod(Vm& vm, const Value& self, const std::string& name, std::span<const Value> args) {
  auto want = [&](size_t n) {
    if (args.size() != n)
      Fail(fmt::format("{}: expected {} arguments, got {}", name, n, args.size()));
  };
  auto time_arg = [&](size_t i) -> const Value& {
    if (args[i].kind() != Kind::kTime)
      Fail(fmt::format("{}: expected time, but got {}", name, TypeName(args[i])));
    return args[i];
  };
  if (self.kind() == Kind::kDuration) {
    int64_t d = self.duration_nanos();
    want(0);
    if (name == "Hours") return Value::Float(static_cast<double>(d) / 3.6e12);
    if (name == "Minutes") return Value::Float(static_cast<double>(d) / 6e10);
    if (name == "Seconds") return Value::Float(static_cast<double>(d) / 1e9);
    // Hours, minutes and seconds are Floats with their fraction, while the smaller units are Ints
    // cut toward zero: 1500000 nanoseconds are 1 millisecond.
    if (name == "Milliseconds") return Value::Int(d / 1'000'000);
    if (name == "Microseconds") return Value::Int(d / 1'000);
    if (name == "Nanoseconds") return Value::Int(d);
    if (name == "String") return vm.MakeString(FormatValue(self));
    Fail(fmt::format("type duration has no method {}", name));
  }
  if (self.kind() == Kind::kLocation) {
    want(0);
    if (name == "String") return vm.MakeString(FormatValue(self));
    Fail(fmt::format("type location has no method {}", name));
  }
  const int64_t secs = self.time_seconds();
  const int32_t nanos = self.time_nanosecond();
  const int32_t zone = self.time_zone();
  // The offset is looked up for this very moment, since daylight saving time can change it within
  // a zone. The calendar fields are computed from local_secs, while Unix and UnixMilli use `secs`
  // and do not depend on the zone.
  const int32_t off = ZoneAt(zone, secs).offset;
  const int64_t local_secs = secs + off;
  // C++ division cuts toward zero, but times before 1970 need the day below: -1 second gives (-1 -
  // 86399) / 86400 = -1, and then rem = 86399, the last second of 31 December 1969.
  const int64_t days = local_secs >= 0 ? local_secs / 86400 : (local_secs - 86399) / 86400;
  const int64_t rem = local_secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  if (name == "Format") {
    want(1);
    return vm.MakeString(FormatGoLayout(Str(args[0], "Format"), secs, nanos, zone));
  }
  if (name == "Add") {
    want(1);
    if (args[0].kind() != Kind::kDuration && args[0].kind() != Kind::kInt)
      Fail(fmt::format("Add: expected duration, but got {}", TypeName(args[0])));
    return AddToTime(self, args[0].as_int());
  }
  if (name == "Sub") {
    want(1);
    return Value::Duration(TimeDiff(self, time_arg(0)));
  }
  if (name == "Before" || name == "After" || name == "Equal") {
    want(1);
    int c = Compare(self, time_arg(0), name.c_str());
    return Value::Bool(name == "Before" ? c < 0 : name == "After" ? c > 0 : c == 0);
  }
  if (name == "In") {
    want(1);
    // The moment stays the same; just the zone in which it is shown changes.
    return Value::TimeAt(secs, nanos, ZoneOf(args[0], "In"));
  }
  want(0);
  if (name == "Year") return Value::Int(y);
  if (name == "Month") return Value::Int(m);
  if (name == "Day") return Value::Int(d);
  if (name == "Hour") return Value::Int(rem / 3600);
  if (name == "Minute") return Value::Int(rem % 3600 / 60);
  if (name == "Second") return Value::Int(rem % 60);
  if (name == "Nanosecond") return Value::Int(nanos);
  // Day 0, 1 January 1970, was a Thursday, which is 4 with Sunday as 0. days % 7 can be as low as
  // -6, and adding 11, which is 4 + 7, keeps the sum positive: day -1 gives (-1 + 11) % 7 = 3,
  // Wednesday.
  if (name == "Weekday") return Value::Int(((days % 7) + 11) % 7);
  // Counts from 1: on 1 February the difference is 31 and the result 32.
  if (name == "YearDay") return Value::Int(days - DaysFromCivil(y, 1, 1) + 1);
  if (name == "Unix") return Value::Int(secs);
  if (name == "UnixMilli") {
    // Unsigned arithmetic wraps where signed overflow would be undefined for far-off times. The
    // fraction is added to the seconds before 1970 as well: -1 second and 500000000 nanoseconds
    // give -1000 + 500 = -500.
    return Value::Int(static_cast<int64_t>(static_cast<uint64_t>(secs) * 1000u +
                                           static_cast<uint64_t>(nanos / 1'000'000)));
  }
  if (name == "UTC") return Value::TimeAt(secs, nanos, kUtcZone);
  if (name == "String") return vm.MakeString(FormatValue(self));
  Fail(fmt::format("type time has no method {}", name));
}

}  // namespace oxvane::expr
