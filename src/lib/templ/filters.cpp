// The filters. Each follows the behaviour the Django template language
// documents for it; `split`, `float` and `integer` are this engine's own.
// A filter given a value it cannot work with answers "" (or its input, where
// Django does), never an error: a document shows a gap rather than failing.
// Filters that keep text intact keep it safe when it was safe; the others
// make fresh text that autoescaping escapes when printed.

#include "lib/templ/filters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/templ/datefmt.h"
#include "lib/templ/html_filters.h"
#include "lib/templ/number.h"
#include "lib/templ/text.h"

namespace oxvane::templ {
namespace {

using Arg = FilterDef::Arg;

// The text of a result that is safe when its input was safe text.
Value Keep(const Value& in, std::string s) { return Value::String(std::move(s), in.safe()); }

// Counterpart of Keep for results whose safe mark must not carry over from the input.
Value Fresh(std::string s) { return Value::String(std::move(s)); }

std::string ArgText(const Value* arg) { return arg ? arg->ToString() : std::string(); }

// Escaped unless safe or autoescaping is off, for filters that build HTML.
std::string Conditional(FilterEnv& env, const Value& v) {
  std::string s = v.ToString();
  if (!env.autoescape() || v.safe()) return s;
  return Escape(s);
}

// Safe input passes through untouched, so chaining escape twice does not turn "&lt;" into
// "&amp;lt;". The budget is asked for before the longer text is built; a refusal there is how a
// filter in this file comes to return an error.
Result<Value> FEscape(FilterEnv& env, const Value& in, const Value*) {
  if (in.safe()) return in;
  std::string s = in.ToString();
  OX_RETURN_IF_ERROR(env.Reserve(s.size() * 6));
  return Value::String(Escape(s), true);
}

// A value that is not text is rendered first, so a list or number becomes a string here and later
// filters no longer see its type.
Result<Value> FSafe(FilterEnv&, const Value& in, const Value*) {
  if (in.is_string()) return in.MarkSafe();
  return Value::String(in.ToString(), true);
}

Result<Value> FEscapejs(FilterEnv& env, const Value& in, const Value*) {
  std::string s = in.ToString();
  OX_RETURN_IF_ERROR(env.Reserve(s.size() * 6));
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    // Decoding by code point is needed to spot U+2028 and U+2029, which older JavaScript treats as
    // line ends inside a string. Other text outside ASCII is copied byte for byte.
    int cp = DecodeRune(s, i, &len);
    bool special = cp >= 0 && cp < 0x80 &&
                   (cp < 0x20 || std::string_view("\\'\"><&=-;`").find(static_cast<char>(cp)) !=
                                     std::string_view::npos);
    if (special) {
      out += fmt::format("\\u{:04X}", cp);
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04X}", cp);
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  return Value::String(std::move(out), true);
}

// Tries integers, then floats, then joining text, then joining lists; the first that fits both
// sides wins. Mixed kinds that fit none give "".
Result<Value> FAdd(FilterEnv& env, const Value& in, const Value* arg) {
  auto a = ToInteger(in), b = ToInteger(*arg);
  int64_t r = 0;
  // An overflowing sum fails this test and, for two numbers, is redone as a float: INT64_MAX + 1
  // gives about 9.22e18.
  if (a && b && !__builtin_add_overflow(*a, *b, &r)) return Value::Int(r);
  if (in.is_number() && arg->is_number()) {
    double x = 0, y = 0;
    in.ToDouble(&x);
    arg->ToDouble(&y);
    return Value::Float(x + y);
  }
  if (in.is_string() && arg->is_string()) {
    OX_RETURN_IF_ERROR(env.Reserve(in.as_string().size() + arg->as_string().size()));
    // Joined text is fresh even if both sides were safe, so it is escaped when printed.
    return Fresh(std::string(in.as_string()) + std::string(arg->as_string()));
  }
  if (in.is_sequence() && arg->is_sequence()) {
    OX_RETURN_IF_ERROR(env.Reserve(16 * (in.ListSize() + arg->ListSize())));
    auto items = in.Iterate();
    for (auto& v : arg->Iterate()) items.push_back(std::move(v));
    return Value::List(std::move(items));
  }
  return Fresh("");
}

Result<Value> FAddslashes(FilterEnv& env, const Value& in, const Value*) {
  std::string s = in.ToString(), out;
  // Twice the size covers text made up of nothing but escaped characters.
  OX_RETURN_IF_ERROR(env.Reserve(s.size() * 2));
  for (char c : s) {
    if (c == '\\' || c == '\'' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return Keep(in, std::move(out));
}

// Changes the first code point alone. Its upper-case form may have another byte length, so the
// text is rebuilt from the mapped rune plus the rest after len.
Result<Value> FCapfirst(FilterEnv&, const Value& in, const Value*) {
  std::string s = in.ToString();
  if (s.empty()) return Keep(in, s);
  size_t len = 1;
  int cp = DecodeRune(s, 0, &len);
  if (cp < 0) return Keep(in, s);
  std::string out;
  AppendRune(&out, UpperRune(cp));
  out.append(s, len);
  return Keep(in, std::move(out));
}

// Padding to a width in code points: how many blanks go left and right.
Result<Value> Pad(FilterEnv& env, const Value& in, const Value* arg, char how) {
  std::string s = in.ToString();
  auto width = ToInteger(*arg);
  if (!width) return Keep(in, s);
  size_t n = RuneCount(s);
  // A width that is zero, negative or already reached returns the text uncut. The test also keeps
  // the unsigned subtraction below from wrapping.
  if (*width <= 0 || static_cast<uint64_t>(*width) <= n) return Keep(in, s);
  size_t pad = static_cast<size_t>(*width) - n;
  OX_RETURN_IF_ERROR(env.Reserve(s.size() + pad));
  // 'l' and 'r' name the side the text sits on, so 'l' puts no blanks in front. When centring, an
  // odd blank goes left if the width is odd: "ab" in 5 has pad 3 and gets 2 + 1, while "a" in 4
  // also has pad 3 but gets 1 + 2.
  size_t left = how == 'l' ? 0 : how == 'r' ? pad : pad / 2 + (pad & *width & 1);
  std::string out(left, ' ');
  out += s;
  out.append(pad - left, ' ');
  return Keep(in, std::move(out));
}

Result<Value> FCenter(FilterEnv& env, const Value& in, const Value* arg) {
  return Pad(env, in, arg, 'c');
}
Result<Value> FLjust(FilterEnv& env, const Value& in, const Value* arg) {
  return Pad(env, in, arg, 'l');
}
Result<Value> FRjust(FilterEnv& env, const Value& in, const Value* arg) {
  return Pad(env, in, arg, 'r');
}

Result<Value> FCut(FilterEnv&, const Value& in, const Value* arg) {
  std::string s = in.ToString(), what = arg->ToString();
  // An empty needle would be found at i again and again without moving on, so the loop below would
  // not end.
  if (what.empty()) return Fresh(s);
  std::string out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(what, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    i = j + what.size();
  }
  out.append(s, i);
  // Fresh, because a cut can break markup that was safe: taking ";" out of "&lt;" leaves "&lt".
  return Fresh(std::move(out));
}

// Shared by date and time. Input that is not text, or does not parse, gives "". A missing argument
// picks a named format, which FormatDateTime resolves.
Result<Value> DateFilter(const Value& in, const Value* arg, bool time_only) {
  if (!in.is_string()) return Fresh("");
  auto t = ParseDateTime(TrimSpace(in.as_string()));
  if (!t) return Fresh("");
  std::string format =
      arg ? arg->ToString() : std::string(time_only ? "TIME_FORMAT" : "DATE_FORMAT");
  return Fresh(FormatDateTime(*t, format, time_only));
}

Result<Value> FDate(FilterEnv&, const Value& in, const Value* arg) {
  return DateFilter(in, arg, false);
}
Result<Value> FTime(FilterEnv&, const Value& in, const Value* arg) {
  return DateFilter(in, arg, true);
}

Result<Value> FDefault(FilterEnv&, const Value& in, const Value* arg) {
  return in.Truthy() ? in : *arg;
}
// Tests for null alone, so other values that FDefault would replace for being falsy are kept.
Result<Value> FDefaultIfNone(FilterEnv&, const Value& in, const Value* arg) {
  return in.is_null() ? *arg : in;
}

Result<Value> FDivisibleby(FilterEnv&, const Value& in, const Value* arg) {
  auto a = ToInteger(in), b = ToInteger(*arg);
  if (!a || !b || *b == 0) return Fresh("");
  // INT64_MIN % -1 overflows, so -1 is answered here; it divides every integer.
  if (*b == -1) return Value::Bool(true);
  return Value::Bool(*a % *b == 0);
}

Result<Value> FFirst(FilterEnv&, const Value& in, const Value*) {
  if (in.is_sequence()) return in.ListSize() ? in.ListAt(0) : Fresh("");
  // Counts code points, not bytes, so an accented letter in UTF-8 comes out whole.
  if (in.is_string()) {
    auto r = Runes(in.as_string());
    return r.empty() ? Fresh("") : Value::String(std::string(r.front()), in.safe());
  }
  return Fresh("");
}

Result<Value> FLast(FilterEnv&, const Value& in, const Value*) {
  // The size is tested first, since ListSize() - 1 would wrap on an empty list.
  if (in.is_sequence()) return in.ListSize() ? in.ListAt(in.ListSize() - 1) : Fresh("");
  if (in.is_string()) {
    auto r = Runes(in.as_string());
    return r.empty() ? Fresh("") : Value::String(std::string(r.back()), in.safe());
  }
  return Fresh("");
}

// Decimal digits and rounding of floatformat: the value's shortest decimal
// form, rounded half away from zero, so 0.5 gives 1 and 2.675 gives 2.68.
Result<Value> FFloatformat(FilterEnv& env, const Value& in, const Value* arg) {
  // Rounding is done on decimal digits, as the double nearest 2.675 lies slightly below it and
  // would round down. With 2 places, "2675" keeps 3 digits, the next is '5', and "267" becomes
  // "268", printed "2.68".
  double d = 0;
  std::string text;
  if (in.is_string()) {
    if (!ToNumber(in, &d)) return Fresh("");
    text = std::string(TrimSpace(in.as_string()));
  } else if (in.ToDouble(&d)) {
    if (in.kind() == Value::Kind::kFloat) {
      AppendPythonFloat(&text, d);
    } else {
      text = in.ToString();
      // A bool prints as a word, which has no digits to work on, so it is replaced by 1 or 0.
      if (in.kind() == Value::Kind::kBool) text = in.as_bool() ? "1" : "0";
    }
  } else {
    return Fresh("");
  }
  // Infinity and NaN have no digits to round and go out as their text.
  if (!std::isfinite(d)) return Fresh(text);
  std::string spec = ArgText(arg);
  bool group = false;
  // Takes up to two suffix letters in either order. 'g' turns on thousands separators; 'u' is
  // dropped without effect. "2gu" leaves "2" with grouping.
  if (!spec.empty() && (spec.back() == 'g' || spec.back() == 'u')) {
    group = spec.back() == 'g';
    spec.pop_back();
    if (!spec.empty() && (spec.back() == 'g' || spec.back() == 'u')) {
      group = group || spec.back() == 'g';
      spec.pop_back();
    }
  }
  int64_t places = -1;
  if (!spec.empty()) {
    auto p = ParseInt64(spec);
    // A spec that is no integer hands back the input's own text, unrounded.
    if (!p) return Keep(in, in.ToString());
    places = *p;
  }
  bool only_if_needed = places < 0;
  // INT64_MIN has no positive counterpart in int64, so it goes straight to the cap of 1000.
  size_t want = static_cast<size_t>(places < 0 ? (places == INT64_MIN ? 1000 : -places) : places);
  if (want > 1000) want = 1000;
  OX_RETURN_IF_ERROR(env.Reserve(want + 400));
  // Exact decimal digits of the text: sign, integer digits, fraction digits.
  std::string digits_text;
  // Exponent notation has no plain digit string to cut, so the number is written out in full. A
  // double has at most 309 integer digits, which with 400 decimals fits the buffer.
  if (text.find_first_of("eE") != std::string::npos) {
    char buf[1200];
    std::snprintf(buf, sizeof buf, "%.400f", d);
    digits_text = buf;
  } else {
    digits_text = text;
  }
  bool neg = false;
  size_t k = 0;
  if (k < digits_text.size() && (digits_text[k] == '-' || digits_text[k] == '+')) {
    neg = digits_text[k] == '-';
    ++k;
  }
  std::string int_part, frac_part;
  size_t dot = digits_text.find('.', k);
  int_part = digits_text.substr(k, dot == std::string::npos ? std::string::npos : dot - k);
  if (dot != std::string::npos) frac_part = digits_text.substr(dot + 1);
  if (int_part.empty()) int_part = "0";
  bool has_fraction = frac_part.find_first_not_of('0') != std::string::npos;
  // With negative places, a value without a fraction prints as an integer: for -1, 34.0 gives "34"
  // but 34.26 gives "34.3". The test looks at the digits before rounding, so 34.04 gives "34.0".
  if (only_if_needed && !has_fraction) want = 0;
  // Round half up at `want` fraction digits.
  std::string all = int_part + frac_part;
  // int_part and frac_part now stand in one string without the point, and keep counts the digits
  // that stay. Short fractions are filled with zeros, so "5" with 2 places becomes "500".
  size_t keep = int_part.size() + want;
  if (all.size() < keep) all.append(keep - all.size(), '0');
  // The first dropped digit settles it, as the sign is held apart and later digits can't pull a 5
  // below half.
  bool up = all.size() > keep && all[keep] >= '5';
  all.resize(keep);
  if (up) {
    // Carries leftward through nines. For "9.99" with 1 place, "99" turns to "00" and a '1' goes
    // in front, giving "100".
    size_t i = all.size();
    while (i > 0) {
      --i;
      if (all[i] == '9') {
        all[i] = '0';
      } else {
        ++all[i];
        break;
      }
      if (i == 0) {
        all.insert(0, 1, '1');
        break;
      }
    }
    if (all.empty()) all = "1";
  }
  // Measured from the right, because the carry may have added an integer digit: "100" with want 1
  // splits into "10" and "0".
  size_t int_len = all.size() - want;
  std::string ip = all.substr(0, int_len), fp = all.substr(int_len);
  size_t nz = ip.find_first_not_of('0');
  ip = nz == std::string::npos ? "0" : ip.substr(nz);
  if (group) {
    std::string g;
    for (size_t i = 0; i < ip.size(); ++i) {
      // A comma goes in where the digits left are a multiple of three: in "1234567" at i = 1 with
      // 6 left and at i = 4 with 3 left.
      if (i && (ip.size() - i) % 3 == 0) g.push_back(',');
      g.push_back(ip[i]);
    }
    ip = g;
  }
  // A result rounded down to zero loses its minus: -0.04 with 1 place gives "0.0".
  bool zero = ip == "0" && fp.find_first_not_of('0') == std::string::npos;
  std::string out = neg && !zero ? "-" : "";
  out += ip;
  if (!fp.empty()) out += "." + fp;
  return Fresh(std::move(out));
}

// Position 1 is the rightmost digit: 1234 at 2 reads index 4 - 2 and gives 3. A position past the
// left end gives 0, while floats, unusable positions and non-numbers return the input itself.
Result<Value> FGetDigit(FilterEnv&, const Value& in, const Value* arg) {
  auto n = ToInteger(in);
  auto pos = ToInteger(*arg);
  if (!n || !pos || *pos < 1 || (in.kind() != Value::Kind::kInt && !in.is_string())) return in;
  std::string digits = std::to_string(*n);
  if (static_cast<uint64_t>(*pos) > digits.size()) return Value::Int(0);
  char c = digits[digits.size() - static_cast<size_t>(*pos)];
  if (c < '0' || c > '9') return in;  // the sign of a negative number
  return Value::Int(c - '0');
}

Result<Value> FIriencode(FilterEnv& env, const Value& in, const Value*) {
  std::string s = in.ToString();
  // A percent-encoded byte takes three characters, hence the factor.
  OX_RETURN_IF_ERROR(env.Reserve(s.size() * 3));
  return Keep(in, PercentEncode(s, kIriKeep));
}

// Items and separator are escaped one by one according to their own safe marks, so the joined text
// can be marked safe without escaping a safe item twice.
Result<Value> FJoin(FilterEnv& env, const Value& in, const Value* arg) {
  if (!in.is_sequence() && !in.is_string()) return in;
  std::string sep = Conditional(env, *arg);
  std::string out;
  auto items = in.Iterate();
  for (size_t i = 0; i < items.size(); ++i) {
    std::string part = Conditional(env, items[i]);
    // Asked for inside the loop, so a long list stops at the item that exceeds the budget, before
    // it is appended.
    OX_RETURN_IF_ERROR(env.Reserve(part.size() + sep.size()));
    if (i) out += sep;
    out += part;
  }
  return Value::String(std::move(out), true);
}

size_t LengthOf(const Value& in) {
  if (in.is_string()) return RuneCount(in.as_string());
  if (in.is_sequence()) return in.ListSize();
  if (in.kind() == Value::Kind::kDict) return in.DictSize();
  return 0;
}

Result<Value> FLength(FilterEnv&, const Value& in, const Value*) {
  return Value::Int(static_cast<int64_t>(LengthOf(in)));
}

Result<Value> FLengthIs(FilterEnv&, const Value& in, const Value* arg) {
  // LengthOf answers 0 for kinds that have no length, which would make a number match "0"; they
  // are turned away first.
  if (!in.is_string() && !in.is_sequence() && in.kind() != Value::Kind::kDict) return Fresh("");
  auto n = ToInteger(*arg);
  if (!n) return Fresh("");
  return Value::Bool(static_cast<int64_t>(LengthOf(in)) == *n);
}

// Makes "\r\n" and a lone "\r" into one "\n". The paragraph search in FLinebreaks needs this:
// "a\r\n\r\nb" holds no "\n\n" until it is normalized.
std::string NormalizeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Result<Value> FLinebreaks(FilterEnv& env, const Value& in, const Value*) {
  // Escaping comes before the tags are added, or the tags would be escaped as well.
  std::string s = NormalizeNewlines(Conditional(env, in));
  OX_RETURN_IF_ERROR(env.Reserve(s.size() * 2 + 16));
  std::vector<std::string> paras;
  size_t i = 0;
  // Two or more newlines make one break, so "a\n\n\nb" gives "a" and "b". The <= lets empty text
  // through once, for one empty paragraph.
  while (i <= s.size()) {
    size_t j = s.find("\n\n", i);
    if (j == std::string::npos) j = s.size();
    paras.push_back(s.substr(i, j - i));
    i = j;
    while (i < s.size() && s[i] == '\n') ++i;
    // Without this stop the loop would repeat at the end, as i == s.size() still meets its
    // condition.
    if (j == s.size()) break;
  }
  std::string out;
  for (size_t p = 0; p < paras.size(); ++p) {
    if (p) out += "\n\n";
    out += "<p>";
    for (char c : paras[p]) {
      if (c == '\n') {
        out += "<br>";
      } else {
        out.push_back(c);
      }
    }
    out += "</p>";
  }
  return Value::String(std::move(out), true);
}

Result<Value> FLinebreaksbr(FilterEnv& env, const Value& in, const Value*) {
  std::string s = NormalizeNewlines(Conditional(env, in));
  // A newline grows from one byte to the four of "<br>".
  OX_RETURN_IF_ERROR(env.Reserve(s.size() * 4));
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "<br>";
    } else {
      out.push_back(c);
    }
  }
  return Value::String(std::move(out), true);
}

Result<Value> FLinenumbers(FilterEnv& env, const Value& in, const Value*) {
  std::string s = in.ToString();
  bool esc = env.autoescape() && !in.safe();
  auto lines = Split(s, '\n');
  // Width of the last line number; smaller ones are filled with zeros to match, so ten lines start
  // at "01. ".
  size_t width = std::to_string(lines.size()).size();
  OX_RETURN_IF_ERROR(env.Reserve(s.size() * 6 + lines.size() * (width + 2)));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += fmt::format("{:0{}}. ", i + 1, width);
    out += esc ? Escape(lines[i]) : lines[i];
  }
  return Value::String(std::move(out), true);
}

Result<Value> FLower(FilterEnv&, const Value& in, const Value*) {
  return Keep(in, LowerText(in.ToString()));
}
// Not kept safe, unlike FLower: upper case breaks entities, as "&nbsp;" becomes "&NBSP;".
Result<Value> FUpper(FilterEnv&, const Value& in, const Value*) {
  return Fresh(UpperText(in.ToString()));
}

Result<Value> FTitle(FilterEnv&, const Value& in, const Value*) {
  std::string s = in.ToString(), out;
  bool prev_letter = false;
  // prev and prev2 are the last two code points. Both are needed to tell "they're", where a letter
  // stands before the apostrophe, from "'tis", which becomes "'Tis".
  int prev = 0, prev2 = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int cp = DecodeRune(s, i, &len);
    // Undecodable bytes are copied through and count as a word break, so a letter right after them
    // is raised.
    if (cp < 0) {
      out.append(s, i, len);
      prev_letter = false;
      prev2 = prev;
      prev = 0;
      i += len;
      continue;
    }
    bool letter = IsLetterRune(cp);
    int mapped = cp;
    if (letter) {
      // After an apostrophe that follows a letter ("they're") or after a
      // digit ("1st") a letter stays small.
      bool small =
          prev_letter || (prev == '\'' && IsLetterRune(prev2)) || (prev >= '0' && prev <= '9');
      mapped = small ? LowerRune(cp) : UpperRune(cp);
    }
    AppendRune(&out, mapped);
    prev_letter = letter;
    prev2 = prev;
    prev = cp;
    i += len;
  }
  return Keep(in, std::move(out));
}

Result<Value> FMakeList(FilterEnv& env, const Value& in, const Value*) {
  std::string s = in.ToString();
  OX_RETURN_IF_ERROR(env.Reserve(s.size() * 16));
  std::vector<Value> items;
  for (auto r : Runes(s)) items.push_back(Fresh(std::string(r)));
  return Value::List(std::move(items));
}

Result<Value> FPhone2numeric(FilterEnv&, const Value& in, const Value*) {
  // One key digit per letter from a to z. "800-COLLECT" gives "800-2655328"; characters other than
  // ASCII letters stay as they are.
  static constexpr std::string_view kKeys = "22233344455566677778889999";
  std::string s = in.ToString();
  for (char& c : s) {
    char l = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    if (l >= 'a' && l <= 'z') c = kKeys[l - 'a'];
  }
  return Keep(in, std::move(s));
}

Result<Value> FPluralize(FilterEnv&, const Value& in, const Value* arg) {
  std::string spec = arg ? arg->ToString() : "s";
  std::string singular, plural;
  size_t comma = spec.find(',');
  // One part is the plural ending with an empty singular; "y,ies" gives both. More than one comma
  // gives "".
  if (comma == std::string::npos) {
    plural = spec;
  } else {
    if (spec.find(',', comma + 1) != std::string::npos) return Fresh("");
    singular = spec.substr(0, comma);
    plural = spec.substr(comma + 1);
  }
  double d = 0;
  if (in.is_number() || in.kind() == Value::Kind::kBool || in.is_string()) {
    // Text is judged by its number, so "1" takes the singular and text that is no number gives "".
    // Zero takes the plural.
    if (!ToNumber(in, &d)) return Fresh("");
    return Fresh(d == 1 ? singular : plural);
  }
  if (in.is_sequence() || in.kind() == Value::Kind::kDict)
    return Fresh(LengthOf(in) == 1 ? singular : plural);
  return Fresh("");
}

Result<Value> FRandom(FilterEnv& env, const Value& in, const Value*) {
  if (in.is_sequence()) {
    // Must come before the modulo, which would divide by zero on an empty list.
    if (in.ListSize() == 0) return Fresh("");
    return in.ListAt(env.rng()() % in.ListSize());
  }
  if (in.is_string()) {
    auto r = Runes(in.as_string());
    if (r.empty()) return Fresh("");
    return Value::String(std::string(r[env.rng()() % r.size()]), in.safe());
  }
  return Fresh("");
}

// Python slice bounds for a sequence of n elements.
bool SliceBounds(std::string_view spec, size_t n, std::vector<size_t>* picks) {
  // An empty part becomes nullopt, meaning the default for its place. A part that is no integer, a
  // step of 0 or more than three parts makes the whole spec invalid.
  std::vector<std::optional<int64_t>> bits;
  for (auto part : Split(spec, ':')) {
    std::string_view p = TrimSpace(part);
    if (p.empty()) {
      bits.push_back(std::nullopt);
      continue;
    }
    auto v = ParseInt64(p);
    if (!v) return false;
    bits.push_back(*v);
  }
  if (bits.empty() || bits.size() > 3) return false;
  std::optional<int64_t> start, stop, step;
  // A single number is the end, not the start: "3" picks the first three elements.
  if (bits.size() == 1) {
    stop = bits[0];
  } else {
    start = bits[0];
    stop = bits[1];
    if (bits.size() == 3) step = bits[2];
  }
  int64_t st = step.value_or(1);
  if (st == 0) return false;
  int64_t len = static_cast<int64_t>(n);
  // Negative positions count from the end: -1 of 4 becomes 3. A backward slice runs from len - 1
  // down to -1, where -1 stands for the place before the first element, so index 0 can still be
  // picked.
  auto clamp = [&](std::optional<int64_t> v, int64_t def) {
    if (!v) return def;
    int64_t x = *v;
    if (x < 0) x += len;
    if (st > 0) return std::clamp<int64_t>(x, 0, len);
    return std::clamp<int64_t>(x, -1, len - 1);
  };
  int64_t a = clamp(start, st > 0 ? 0 : len - 1);
  int64_t b = clamp(stop, st > 0 ? len : -1);
  // The end is exclusive in both directions. "::-1" over 3 elements has a = 2 and b = -1 and picks
  // 2, 1, 0.
  for (int64_t i = a; st > 0 ? i < b : i > b; i += st) picks->push_back(static_cast<size_t>(i));
  return true;
}

Result<Value> FSlice(FilterEnv&, const Value& in, const Value* arg) {
  std::vector<size_t> picks;
  std::string spec = arg->ToString();
  if (in.is_sequence()) {
    // An invalid spec returns the input unchanged rather than an empty list.
    if (!SliceBounds(spec, in.ListSize(), &picks)) return in;
    std::vector<Value> items;
    for (size_t i : picks) items.push_back(in.ListAt(i));
    return Value::List(std::move(items));
  }
  std::string s = in.ToString();
  // The runes are views into s, so s has to outlive r.
  auto r = Runes(s);
  if (!SliceBounds(spec, r.size(), &picks)) return in;
  std::string out;
  for (size_t i : picks) out.append(r[i]);
  return Keep(in, std::move(out));
}

Result<Value> FSplit(FilterEnv& env, const Value& in, const Value* arg) {
  std::string s = in.ToString(), sep = arg->ToString();
  // Text splits into at most one more item than it has bytes, which is what the second term
  // covers.
  OX_RETURN_IF_ERROR(env.Reserve(s.size() + 16 * (s.size() + 1)));
  std::vector<Value> items;
  // An empty separator splits into code points; sent to the search loop it would match at i
  // without moving on.
  if (sep.empty()) {
    for (auto r : Runes(s)) items.push_back(Fresh(std::string(r)));
    return Value::List(std::move(items));
  }
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    if (j == std::string::npos) break;
    items.push_back(Fresh(s.substr(i, j - i)));
    i = j + sep.size();
  }
  // What follows the last separator is added even when empty, so "a," gives "a" and "", and text
  // without a separator gives one item.
  items.push_back(Fresh(s.substr(i)));
  return Value::List(std::move(items));
}

// Python's "%" + spec applied to one value: flags "-+ #0", a width, a
// precision and one conversion of "sdiufFeEgGxXoc%".
Result<Value> FStringformat(FilterEnv& env, const Value& in, const Value* arg) {
  std::string spec = arg->ToString();
  size_t i = 0;
  std::string flags;
  while (i < spec.size() && std::string_view("-+ #0").find(spec[i]) != std::string_view::npos)
    flags.push_back(spec[i++]);
  int64_t width = 0, precision = -1;
  while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i]))) {
    width = width * 10 + (spec[i++] - '0');
    // Tested at each digit, which keeps the sum from overflowing and bounds the buffer allocated
    // below.
    if (width > 100000) return Fresh("");
  }
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    precision = 0;
    while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i]))) {
      precision = precision * 10 + (spec[i++] - '0');
      if (precision > 1000) return Fresh("");
    }
  }
  // Exactly one character, the conversion, must be left. A spec that ends early or goes on after
  // it gives "".
  if (i + 1 != spec.size()) return Fresh("");
  char conv = spec[i];
  OX_RETURN_IF_ERROR(env.Reserve(static_cast<uint64_t>(width + precision + 400)));
  // The printf format is rebuilt from the parsed pieces and not copied from the argument, so its
  // conversion agrees with the C type passed below.
  std::string f = "%" + flags + (width ? std::to_string(width) : "") +
                  (precision >= 0 ? "." + std::to_string(precision) : "");
  // 1500 characters on top of width and precision leave room for the 309 integer digits of the
  // largest double.
  std::vector<char> buf(static_cast<size_t>(width + precision + 1500));
  switch (conv) {
    case 's':
    case 'r': {
      // Cut and padded by hand, as snprintf counts bytes where width and precision here mean code
      // points. "ab" with "5s" gets three blanks in front, with "-5s" behind.
      std::string s = in.ToString();
      if (conv == 'r' && in.is_string()) s = "'" + s + "'";
      if (precision >= 0) {
        auto r = Runes(s);
        if (static_cast<size_t>(precision) < r.size()) {
          std::string cut;
          for (size_t k = 0; k < static_cast<size_t>(precision); ++k) cut.append(r[k]);
          s = cut;
        }
      }
      size_t n = RuneCount(s);
      if (static_cast<size_t>(width) > n) {
        std::string pad(static_cast<size_t>(width) - n, ' ');
        s = flags.find('-') != std::string::npos ? s + pad : pad + s;
      }
      return Keep(in, std::move(s));
    }
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'c': {
      std::optional<int64_t> n;
      // Numeric text is left out on purpose of this test: like Python's %d, it takes numbers and
      // bools, and a string gives "".
      if (in.is_number() || in.kind() == Value::Kind::kBool) n = ToInteger(in);
      if (!n) return Fresh("");
      if (conv == 'c') {
        if (*n < 0 || *n > 0x10FFFF) return Fresh("");
        std::string s;
        AppendRune(&s, static_cast<int>(*n));
        return Fresh(s);
      }
      // 'i' and 'u' mean the same as 'd' in Python. The "ll" makes the conversion match the long
      // long arguments.
      char c = conv == 'i' || conv == 'u' ? 'd' : conv;
      std::string ff = f + "ll" + c;
      if (c == 'd') {
        std::snprintf(buf.data(), buf.size(), ff.c_str(), static_cast<long long>(*n));
      } else {
        // Python prints negative hex and octal with a sign.
        bool neg = *n < 0;
        // Subtracting in unsigned arithmetic gives the right magnitude for INT64_MIN too, where a
        // signed negation would overflow.
        unsigned long long mag =
            neg ? 0ull - static_cast<unsigned long long>(*n) : static_cast<unsigned long long>(*n);
        std::snprintf(buf.data(), buf.size(), ff.c_str(), mag);
        if (neg) return Fresh("-" + std::string(TrimSpace(buf.data())));
      }
      return Fresh(buf.data());
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      double d = 0;
      if (!(in.is_number() || in.kind() == Value::Kind::kBool) || !in.ToDouble(&d))
        return Fresh("");
      std::snprintf(buf.data(), buf.size(), (f + conv).c_str(), d);
      return Fresh(buf.data());
    }
    case '%':
      return Fresh("%");
    default:
      return Fresh("");
  }
}

Result<Value> FStriptags(FilterEnv&, const Value& in, const Value*) {
  return Keep(in, StripTags(in.ToString()));
}

// The argument lists tag names split by Words, so one call can remove several kinds of tag.
Result<Value> FRemovetags(FilterEnv&, const Value& in, const Value* arg) {
  return Keep(in, RemoveTags(in.ToString(), Words(arg->ToString())));
}

Result<Value> FTruncatechars(FilterEnv&, const Value& in, const Value* arg) {
  std::string s = in.ToString();
  auto n = ToInteger(*arg);
  if (!n) return Keep(in, s);
  auto r = Runes(s);
  if (*n <= 0) return Keep(in, "");
  if (static_cast<size_t>(*n) >= r.size()) return Keep(in, s);
  std::string out;
  // The ellipsis counts toward the limit, so n - 1 code points are copied: "abcdef" at 4 gives
  // "abc" and the ellipsis. Text that fits has already been returned whole.
  for (size_t i = 0; i + 1 < static_cast<size_t>(*n); ++i) out.append(r[i]);
  out += "\xE2\x80\xA6";
  return Keep(in, std::move(out));
}

Result<Value> FTruncatewords(FilterEnv&, const Value& in, const Value* arg) {
  std::string s = in.ToString();
  auto n = ToInteger(*arg);
  if (!n) return Keep(in, s);
  auto words = Words(s);
  if (*n <= 0) return Keep(in, "");
  std::string out;
  // *n is known to be positive here, so the cast to size_t can't turn a negative count into a huge
  // one.
  size_t keep = std::min(words.size(), static_cast<size_t>(*n));
  // Words are put back together with single blanks, so runs of blanks and line breaks collapse
  // even when nothing is cut.
  for (size_t i = 0; i < keep; ++i) {
    if (i) out.push_back(' ');
    out.append(words[i]);
  }
  if (keep < words.size()) out += " \xE2\x80\xA6";
  return Keep(in, std::move(out));
}

Result<Value> FTruncatecharsHtml(FilterEnv&, const Value& in, const Value* arg) {
  std::string s = in.ToString();
  auto n = ToInteger(*arg);
  if (!n) return Keep(in, s);
  return Keep(in, TruncateHtml(s, *n, false));
}

// Differs from FTruncatecharsHtml in the last argument alone.
Result<Value> FTruncatewordsHtml(FilterEnv&, const Value& in, const Value* arg) {
  std::string s = in.ToString();
  auto n = ToInteger(*arg);
  if (!n) return Keep(in, s);
  return Keep(in, TruncateHtml(s, *n, true));
}

Result<Value> FUrlencode(FilterEnv& env, const Value& in, const Value* arg) {
  std::string s = in.ToString();
  OX_RETURN_IF_ERROR(env.Reserve(s.size() * 3));
  // Without an argument "/" is left as it is, so paths stay readable. An empty argument takes it
  // off the list and slashes are encoded too.
  std::string keep = "_.-~" + (arg ? arg->ToString() : std::string("/"));
  return Fresh(PercentEncode(s, keep));
}

Result<Value> FUrlize(FilterEnv& env, const Value& in, const Value*) {
  std::string s = in.ToString();
  OX_RETURN_IF_ERROR(env.Reserve(s.size() * 8));
  // The result is marked safe, so escaping the text around the links has to happen inside Urlize;
  // the flag tells it when. -1 stands where FUrlizetrunc passes its limit.
  return Value::String(Urlize(s, -1, env.autoescape() && !in.safe()), true);
}

Result<Value> FUrlizetrunc(FilterEnv& env, const Value& in, const Value* arg) {
  std::string s = in.ToString();
  auto n = ToInteger(*arg);
  if (!n) return in;
  OX_RETURN_IF_ERROR(env.Reserve(s.size() * 8));
  return Value::String(Urlize(s, *n, env.autoescape() && !in.safe()), true);
}

Result<Value> FWordcount(FilterEnv&, const Value& in, const Value*) {
  return Value::Int(static_cast<int64_t>(Words(in.ToString()).size()));
}

// Words are kept whole; a line breaks before the word that would pass
// the width, and existing line breaks stay.
Result<Value> FWordwrap(FilterEnv& env, const Value& in, const Value* arg) {
  std::string s = in.ToString();
  auto width = ToInteger(*arg);
  if (!width || *width <= 0) return Keep(in, s);
  OX_RETURN_IF_ERROR(env.Reserve(s.size() * 2));
  std::string out;
  auto lines = Split(s, '\n');
  for (size_t li = 0; li < lines.size(); ++li) {
    if (li) out.push_back('\n');
    size_t col = 0;
    bool first = true;
    for (auto w : Words(lines[li])) {
      size_t n = RuneCount(w);
      // The 1 is the blank before the word. At width 5, "ab cd ef" puts cd at 2 + 1 + 2 = 5, which
      // fits, and breaks before ef at 8. The first word of a line is exempt, so one longer than
      // the width gets a line of its own instead of an empty line ahead of it.
      if (!first && col + 1 + n > static_cast<size_t>(*width)) {
        out.push_back('\n');
        col = 0;
        first = true;
      }
      if (!first) {
        out.push_back(' ');
        ++col;
      }
      out.append(w);
      col += n;
      first = false;
    }
  }
  return Keep(in, std::move(out));
}

Result<Value> FYesno(FilterEnv&, const Value& in, const Value* arg) {
  std::string spec = arg ? arg->ToString() : "yes,no,maybe";
  auto bits = Split(spec, ',');
  // Fewer than two choices can't answer yes and no, so the input comes back as it is.
  if (bits.size() < 2) return in;
  std::string yes = bits[0], no = bits[1], maybe = bits.size() > 2 ? bits[2] : bits[1];
  // Null is tested before truth, or it would take the "no" text; without a third choice it takes
  // that text anyway.
  if (in.is_null()) return Fresh(maybe);
  return Fresh(in.Truthy() ? yes : no);
}

Result<Value> FFloat(FilterEnv&, const Value& in, const Value*) {
  double d = 0;
  if (!ToNumber(in, &d)) return Value::Float(0);
  return Value::Float(d);
}

Result<Value> FInteger(FilterEnv&, const Value& in, const Value*) {
  // Integers are tried before doubles, since a double drops digits beyond 2^53.
  if (auto n = ToInteger(in)) return Value::Int(*n);
  double d = 0;
  if (ToNumber(in, &d)) {
    d = std::trunc(d);
    // Keeps the cast within int64 range; larger values, infinity and NaN give 0. The fraction is
    // cut toward zero, so -3.9 gives -3.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return Value::Int(static_cast<int64_t>(d));
  }
  return Value::Int(0);
}

// The Arg column is part of the contract: filters marked kRequired dereference arg without a test,
// while those marked kOptional handle a null one. A new entry must match what its function does.
constexpr FilterDef kFilters[] = {
    {"add", FAdd, Arg::kRequired},
    {"addslashes", FAddslashes, Arg::kNone},
    {"capfirst", FCapfirst, Arg::kNone},
    {"center", FCenter, Arg::kRequired},
    {"cut", FCut, Arg::kRequired},
    {"date", FDate, Arg::kOptional},
    {"default", FDefault, Arg::kRequired},
    {"default_if_none", FDefaultIfNone, Arg::kRequired},
    {"divisibleby", FDivisibleby, Arg::kRequired},
    {"e", FEscape, Arg::kNone},
    {"escape", FEscape, Arg::kNone},
    {"escapejs", FEscapejs, Arg::kNone},
    {"first", FFirst, Arg::kNone},
    {"float", FFloat, Arg::kNone},
    {"floatformat", FFloatformat, Arg::kOptional},
    {"get_digit", FGetDigit, Arg::kRequired},
    {"integer", FInteger, Arg::kNone},
    {"iriencode", FIriencode, Arg::kNone},
    {"join", FJoin, Arg::kRequired},
    {"last", FLast, Arg::kNone},
    {"length", FLength, Arg::kNone},
    {"length_is", FLengthIs, Arg::kRequired},
    {"linebreaks", FLinebreaks, Arg::kNone},
    {"linebreaksbr", FLinebreaksbr, Arg::kNone},
    {"linenumbers", FLinenumbers, Arg::kNone},
    {"ljust", FLjust, Arg::kRequired},
    {"lower", FLower, Arg::kNone},
    {"make_list", FMakeList, Arg::kNone},
    {"phone2numeric", FPhone2numeric, Arg::kNone},
    {"pluralize", FPluralize, Arg::kOptional},
    {"random", FRandom, Arg::kNone},
    {"removetags", FRemovetags, Arg::kRequired},
    {"rjust", FRjust, Arg::kRequired},
    {"safe", FSafe, Arg::kNone},
    {"slice", FSlice, Arg::kRequired},
    {"split", FSplit, Arg::kRequired},
    {"stringformat", FStringformat, Arg::kRequired},
    {"striptags", FStriptags, Arg::kNone},
    {"time", FTime, Arg::kOptional},
    {"title", FTitle, Arg::kNone},
    {"truncatechars", FTruncatechars, Arg::kRequired},
    {"truncatechars_html", FTruncatecharsHtml, Arg::kRequired},
    {"truncatewords", FTruncatewords, Arg::kRequired},
    {"truncatewords_html", FTruncatewordsHtml, Arg::kRequired},
    {"upper", FUpper, Arg::kNone},
    {"urlencode", FUrlencode, Arg::kOptional},
    {"urlize", FUrlize, Arg::kNone},
    {"urlizetrunc", FUrlizetrunc, Arg::kRequired},
    {"wordcount", FWordcount, Arg::kNone},
    {"wordwrap", FWordwrap, Arg::kRequired},
    {"yesno", FYesno, Arg::kOptional},
};

}  // namespace

// Compares names exactly, case included, and gives nullptr for an unknown one. The pointer refers
// to the static table, so it stays valid and is not to be freed.
const FilterDef* FindFilter(std::string_view name) {
  for (const auto& f : kFilters)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace oxvane::templ
