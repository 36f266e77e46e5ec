/*
 * Turns times and durations into Go-style text and back. NextChunk cuts a reference layout into
 * tokens, and both ParseGoLayout and FormatGoLayout loop over it, so a layout means the same when
 * reading and writing. NumericOf and OffsetShapeOf describe the plain number and zone-offset
 * tokens for both directions. Printing goes from Unix seconds through the zone's offset to a
 * Civil; parsing gathers wall-clock fields, checks them, and settles the offset last, because a
 * zone's offset depends on the date. Durations use a separate pair of functions on signed
 * nanoseconds.
 */
#include "lib/expr/timefmt.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include "lib/base/time.h"
#include "lib/expr/zone.h"

namespace oxvane::expr {

namespace {

// Nanoseconds in a second; AppendGoDuration switches to the h/m/s form from this size on.
constexpr int64_t kSecond = 1'000'000'000;
// Indexed by month minus one. The short names are the first three letters of these, so spelling
// and order both matter to ReadName and FormatGoLayout.
constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
// Indexed by Civil::weekday, so Sunday has to stay first.
constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// Rounds toward negative infinity, where plain division rounds toward zero. FloorDiv(-1, 86400) is
// -1, which puts the second before the epoch into the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A moment broken into calendar fields as a clock in some zone shows them; the offset itself is
// not kept here.
struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
  int weekday;  // 0 = Sunday
};

// Shifts the instant by the offset and then splits it as if it were UTC. Floor division keeps
// `rem` within 0..86399 for times before 1970 too: -1 second gives day -1 and rem 86399, which is
// 23:59:59.
Civil ToCivil(int64_t unix_seconds, int32_t nanos, int32_t offset) {
  int64_t secs = unix_seconds + offset;
  int64_t days = FloorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  c.nanos = nanos;
  // Day 0 gives 11 % 7 = 4, Thursday. The 11 is 4 plus 7, the extra week keeping the sum positive
  // when `days % 7` is negative: day -1 gives 10 % 7 = 3, Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

// Pads with zeros to at least `width` digits and never cuts a longer number. The sign is not
// counted in the width, so -5 at width 4 becomes "-0005".
void Pad(std::string& out, int64_t v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  if (static_cast<int>(s.size()) < width) out.append(static_cast<size_t>(width) - s.size(), '0');
  out += s;
}

// Writes the sign once and takes the parts from the absolute value, so -5400 gives "-0130". An
// offset of zero gets a plus sign.
void AppendOffset(std::string& out, int32_t offset, bool colon, bool seconds) {
  out += offset < 0 ? '-' : '+';
  int32_t a = std::abs(offset);
  Pad(out, a / 3600, 2);
  if (colon) out += ':';
  Pad(out, a % 3600 / 60, 2);
  if (seconds) {
    if (colon) out += ':';
    Pad(out, a % 60, 2);
  }
}

// The zone's abbreviation, or the -0700 form for a zone without one.
void AppendZoneName(std::string& out, const ZoneInfo& zi) {
  if (!zi.abbr.empty()) {
    out += zi.abbr;
    return;
  }
  AppendOffset(out, zi.offset, false, false);
}

// Fraction digits of `nanos` with `digits` places; trailing zeros dropped when
// `trim` (the .999 form), nothing at all when that leaves none.
void AppendFraction(std::string& out, int64_t nanos, int digits, bool trim, char sep) {
  std::string f;
  // The fraction is first written as nine digits, so its leading zeros survive, and is then cut
  // rather than rounded: 999999999 with three places gives "999". Rounding could carry into
  // seconds that are already printed.
  Pad(f, nanos, 9);
  f.resize(static_cast<size_t>(digits));
  if (trim) {
    while (!f.empty() && f.back() == '0') f.pop_back();
    if (f.empty()) return;
  }
  out += sep;
  out += f;
}

// The layout elements NextChunk can report. A new one needs a case in ParseGoLayout, and in
// FormatGoLayout either its own case or an entry in NumericOf or OffsetShapeOf; without these it
// prints nothing.
enum class Tok {
  kLiteral,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  pm,
  kTZ,
  kISO8601TZ,         // Z0700
  kISO8601ColonTZ,    // Z07:00
  kISO8601SecondsTZ,  // Z070000
  kISO8601ShortTZ,    // Z07
  kISO8601ColonSecondsTZ,
  kNumTZ,         // -0700
  kNumColonTZ,    // -07:00
  kNumShortTZ,    // -07
  kNumSecondsTz,  // -070000
  kNumColonSecondsTZ,
  kFracZero,  // .000
  kFracNine,  // .999
};

// One token cut from the front of a layout. `digits` and `sep` are filled in for the fraction
// tokens and keep their defaults for the others.
struct Chunk {
  Tok tok;
  size_t len;  // layout characters taken
  int digits = 0;
  char sep = '.';
};

bool Starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The shape of a zone-offset token: whether "Z" stands for UTC, whether colons
// separate the parts, and which parts there are.
struct OffsetShape {
  bool z = false;
  bool colon = false;
  bool minutes = true;
  bool seconds = false;
};

// ParseGoLayout dereferences the result without a check, so each offset token listed in its switch
// must have a case here. FormatGoLayout instead uses nullopt to tell that a token is no offset.
std::optional<OffsetShape> OffsetShapeOf(Tok t) {
  switch (t) {
    case Tok::kISO8601TZ:
      return OffsetShape{.z = true};
    case Tok::kISO8601ColonTZ:
      return OffsetShape{.z = true, .colon = true};
    case Tok::kISO8601SecondsTZ:
      return OffsetShape{.z = true, .seconds = true};
    case Tok::kISO8601ShortTZ:
      return OffsetShape{.z = true, .minutes = false};
    case Tok::kISO8601ColonSecondsTZ:
      return OffsetShape{.z = true, .colon = true, .seconds = true};
    case Tok::kNumTZ:
      return OffsetShape{};
    case Tok::kNumColonTZ:
      return OffsetShape{.colon = true};
    case Tok::kNumShortTZ:
      return OffsetShape{.minutes = false};
    case Tok::kNumSecondsTz:
      return OffsetShape{.seconds = true};
    case Tok::kNumColonSecondsTZ:
      return OffsetShape{.colon = true, .seconds = true};
    default:
      return std::nullopt;
  }
}

// The plain numeric tokens: the field each shows, its digits when printed (at
// least) and when read (at least; at most two).
enum class Field { kMonth, kDay, kHour, kHour12, kMinute, kSecond };
struct Numeric {
  Field field;
  int width;
  int min_read;
};

// kUnderDay is absent because it pads with a space instead of a zero, so both callers treat it
// themselves. The other numeric tokens that ParseGoLayout groups together must be present, as it
// dereferences the result unchecked.
std::optional<Numeric> NumericOf(Tok t) {
  switch (t) {
    case Tok::kNumMonth:
      return Numeric{Field::kMonth, 1, 1};
    case Tok::kZeroMonth:
      return Numeric{Field::kMonth, 2, 2};
    case Tok::kDay:
      return Numeric{Field::kDay, 1, 1};
    case Tok::kZeroDay:
      return Numeric{Field::kDay, 2, 2};
    case Tok::kHour:
      // Printed with two digits, but a single one is accepted when reading, so "15:04" reads
      // "7:05".
      return Numeric{Field::kHour, 2, 1};
    case Tok::kHour12:
      return Numeric{Field::kHour12, 1, 1};
    case Tok::kZeroHour12:
      return Numeric{Field::kHour12, 2, 2};
    case Tok::kMinute:
      return Numeric{Field::kMinute, 1, 1};
    case Tok::kZeroMinute:
      return Numeric{Field::kMinute, 2, 2};
    case Tok::kSecond:
      return Numeric{Field::kSecond, 1, 1};
    case Tok::kZeroSecond:
      return Numeric{Field::kSecond, 2, 2};
    default:
      return std::nullopt;
  }
}

// Returns the token at the front of a non-empty layout; `l[0]` is read unchecked, and the callers
// loop only while characters remain. The length is at least 1, which keeps those loops moving.
Chunk NextChunk(std::string_view l) {
  struct Entry {
    std::string_view text;
    Tok tok;
  };
  // The first match wins, so a longer text must come before its own prefix: "January" before
  // "Jan", "2006" before "2", "15" before "1", "Z07:00" before "Z07".
  static constexpr Entry kTable[] = {
      {"January", Tok::kLongMonth},
      {"Jan", Tok::kMonth},
      {"Monday", Tok::kLongWeekDay},
      {"Mon", Tok::kWeekDay},
      {"MST", Tok::kTZ},
      {"01", Tok::kZeroMonth},
      {"02", Tok::kZeroDay},
      {"03", Tok::kZeroHour12},
      {"04", Tok::kZeroMinute},
      {"05", Tok::kZeroSecond},
      {"06", Tok::kYear},
      {"15", Tok::kHour},
      {"1", Tok::kNumMonth},
      {"2006", Tok::kLongYear},
      {"2", Tok::kDay},
      {"_2", Tok::kUnderDay},
      {"3", Tok::kHour12},
      {"4", Tok::kMinute},
      {"5", Tok::kSecond},
      {"PM", Tok::kPM},
      {"pm", Tok::pm},
      {"Z07:00:00", Tok::kISO8601ColonSecondsTZ},
      {"Z070000", Tok::kISO8601SecondsTZ},
      {"Z07:00", Tok::kISO8601ColonTZ},
      {"Z0700", Tok::kISO8601TZ},
      {"Z07", Tok::kISO8601ShortTZ},
      {"-07:00:00", Tok::kNumColonSecondsTZ},
      {"-070000", Tok::kNumSecondsTz},
      {"-07:00", Tok::kNumColonTZ},
      {"-0700", Tok::kNumTZ},
      {"-07", Tok::kNumShortTZ},
  };
  if ((l[0] == '.' || l[0] == ',') && l.size() > 1 && (l[1] == '0' || l[1] == '9')) {
    size_t j = 1;
    while (j < l.size() && l[j] == l[1]) ++j;
    // A run of zeros or nines followed by another digit is not a fraction. In "02.01.2006" the
    // ".0" is followed by 1, so the point is a literal and "01" is read as the month.
    if (j == l.size() || !(l[j] >= '0' && l[j] <= '9')) {
      // The token covers the separator and the run, so ".000" has length 4 and three digits.
      return {l[1] == '0' ? Tok::kFracZero : Tok::kFracNine, j, static_cast<int>(j - 1), l[0]};
    }
  }
  for (const Entry& e : kTable) {
    if (Starts(l, e.text)) {
      // "Jan" and "Mon" only when not followed by a lower-case letter (Go's rule).
      if ((e.tok == Tok::kMonth || e.tok == Tok::kWeekDay) && l.size() > 3 && l[3] >= 'a' &&
          l[3] <= 'z')
        continue;
      return {e.tok, e.text.size()};
    }
  }
  // Anything else stands for itself, one character at a time.
  return {Tok::kLiteral, 1};
}

// Takes up to `max_digits` digits from the front of `s`. With limits 1 and 2, "7:05" gives 7 and
// leaves ":05". When there are too few digits `s` is left as it was, though `out` has already been
// overwritten.
bool ReadNum(std::string_view& s, int min_digits, int max_digits, int64_t& out) {
  int n = 0;
  out = 0;
  while (n < max_digits && n < static_cast<int>(s.size()) && s[static_cast<size_t>(n)] >= '0' &&
         s[static_cast<size_t>(n)] <= '9') {
    out = out * 10 + (s[static_cast<size_t>(n)] - '0');
    ++n;
  }
  if (n < min_digits) return false;
  s.remove_prefix(static_cast<size_t>(n));
  return true;
}

// Matches the front of `s` against the names in order, case-sensitively, and reports the position
// in the table. The short form compares the first three letters and consumes just those.
bool ReadName(std::string_view& s, bool long_form, const char* const* names, size_t count,
              int& index) {
  for (size_t i = 0; i < count; ++i) {
    std::string_view n(names[i]);
    if (!long_form) n = n.substr(0, 3);
    if (Starts(s, n)) {
      s.remove_prefix(n.size());
      index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

// Reads a sign and two-digit parts as the shape asks, giving seconds east of UTC: "+05:30" is 5 *
// 3600 + 30 * 60 = 19800. On failure `s` may already be partly consumed, so the caller has to give
// up on the whole text.
bool ReadOffset(std::string_view& s, const OffsetShape& shape, int32_t& offset) {
  bool colon = shape.colon, with_minutes = shape.minutes, with_seconds = shape.seconds;
  if (shape.z && !s.empty() && s[0] == 'Z') {
    s.remove_prefix(1);
    offset = 0;
    return true;
  }
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  int64_t h = 0, m = 0, sec = 0;
  if (!ReadNum(s, 2, 2, h)) return false;
  if (with_minutes) {
    if (colon) {
      if (s.empty() || s[0] != ':') return false;
      s.remove_prefix(1);
    }
    if (!ReadNum(s, 2, 2, m)) return false;
  }
  if (with_seconds) {
    if (colon) {
      if (s.empty() || s[0] != ':') return false;
      s.remove_prefix(1);
    }
    if (!ReadNum(s, 2, 2, sec)) return false;
  }
  // The sign covers the whole sum, so "-01:30" is -5400 and not -1800.
  offset = static_cast<int32_t>(sign * (h * 3600 + m * 60 + sec));
  return true;
}

}  // namespace

void AppendGoTime(std::string& out, int64_t unix_seconds, int32_t nanos, int32_t zone) {
  // The zone is asked about this very instant, since its offset and abbreviation can change over
  // the year.
  ZoneInfo zi = ZoneAt(zone, unix_seconds);
  int32_t offset = zi.offset;
  Civil c = ToCivil(unix_seconds, nanos, offset);
  Pad(out, c.year, 4);
  out += '-';
  Pad(out, c.month, 2);
  out += '-';
  Pad(out, c.day, 2);
  out += ' ';
  Pad(out, c.hour, 2);
  out += ':';
  Pad(out, c.minute, 2);
  out += ':';
  Pad(out, c.second, 2);
  AppendFraction(out, c.nanos, 9, true, '.');
  out += ' ';
  AppendOffset(out, offset, false, false);
  out += ' ';
  AppendZoneName(out, zi);
}

void AppendGoDuration(std::string& out, int64_t d) {
  if (d == 0) {
    out += "0s";
    return;
  }
  // The magnitude is formed in unsigned arithmetic, because negating the smallest int64_t would
  // overflow.
  uint64_t u = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string s;
  // Peels `prec` decimal digits off the low end and returns them with the remaining whole part.
  // For 1500000 and prec 6 this is ".5" and 1, hence "1.5ms".
  auto frac = [&](uint64_t v, int prec) {
    // Digits after the point of v / 10^prec, trailing zeros dropped.
    std::string f;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      unsigned digit = static_cast<unsigned>(v % 10);
      print = print || digit != 0;
      if (print) f.insert(f.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) f.insert(f.begin(), '.');
    return std::pair<std::string, uint64_t>(f, v);
  };
  if (u < static_cast<uint64_t>(kSecond)) {
    int prec = 0;
    const char* unit = "ns";
    if (u >= 1'000'000) {
      prec = 6;
      unit = "ms";
    } else if (u >= 1'000) {
      prec = 3;
      unit = "\xC2\xB5s";
    }
    auto [f, whole] = frac(u, prec);
    s = std::to_string(whole) + f + unit;
  } else {
    // Built from the right: 3723500000000 ns is 3723 seconds and ".5", giving "3.5s", then "2m"
    // and "1h" in front, so "1h2m3.5s". Smaller units stay even when zero ("1m0s"), and hours are
    // not turned into days.
    auto [f, secs] = frac(u, 9);
    s = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
  }
  if (d < 0) out += '-';
  out += s;
}

// Sums number and unit pairs, so "2h45m" takes two rounds of the loop. The sign may stand only in
// front and applies to the total.
std::optional<int64_t> ParseGoDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; "5" fails below because its unit is empty.
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    std::string num;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) num += s[i++];
    if (num.empty() || num == ".") return std::nullopt;
    size_t j = i;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    // The unit runs up to the next digit or point, so it is compared whole and "ms" cannot be
    // mistaken for "m".
    std::string_view unit = s.substr(i, j - i);
    long double scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      scale = 1e3L;
    } else if (unit == "ms") {
      scale = 1e6L;
    } else if (unit == "s") {
      scale = 1e9L;
    } else if (unit == "m") {
      scale = 60e9L;
    } else if (unit == "h") {
      scale = 3600e9L;
    } else {
      return std::nullopt;
    }
    total += std::strtold(num.c_str(), nullptr) * scale;
    // The limit lies slightly below 2^63, so rounding to double afterwards cannot reach a value
    // that int64_t is unable to hold.
    if (total >= 9.2233720368547e18L) return std::nullopt;
    s.remove_prefix(j);
  }
  auto v = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return neg ? -v : v;
}

// Consumes layout and text side by side. Fields are stored as they come and checked together after
// the loop, as a layout may name them in any order.
std::optional<ParsedTime> ParseGoLayout(std::string_view layout, std::string_view text,
                                        int32_t default_zone) {
  int64_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0;
  // Applied after the loop, because the AM/PM mark may come before or after the hour.
  int pm = -1;  // -1 none, 0 AM, 1 PM
  std::optional<int32_t> offset;
  std::string_view abbr;
  int index = 0;
  while (!layout.empty()) {
    Chunk c = NextChunk(layout);
    std::string_view tok_text = layout.substr(0, c.len);
    layout.remove_prefix(c.len);
    switch (c.tok) {
      case Tok::kLiteral:
        if (text.empty() || text[0] != tok_text[0]) return std::nullopt;
        text.remove_prefix(1);
        break;
      case Tok::kLongMonth:
      case Tok::kMonth:
        if (!ReadName(text, c.tok == Tok::kLongMonth, kMonths.data(), 12, index))
          return std::nullopt;
        month = index + 1;
        break;
      case Tok::kLongWeekDay:
      case Tok::kWeekDay:
        if (!ReadName(text, c.tok == Tok::kLongWeekDay, kDays.data(), 7, index))
          return std::nullopt;
        // The weekday has to be a known name, but it is not compared with the date.
        break;
      case Tok::kNumMonth:
      case Tok::kZeroMonth:
      case Tok::kUnderDay:
      case Tok::kDay:
      case Tok::kZeroDay:
      case Tok::kHour:
      case Tok::kHour12:
      case Tok::kZeroHour12:
      case Tok::kMinute:
      case Tok::kZeroMinute:
      case Tok::kSecond:
      case Tok::kZeroSecond: {
        // "_2" allows one leading space, so both " 5" and "15" are read.
        if (c.tok == Tok::kUnderDay && !text.empty() && text[0] == ' ') text.remove_prefix(1);
        Numeric n = c.tok == Tok::kUnderDay ? Numeric{Field::kDay, 1, 1} : *NumericOf(c.tok);
        int64_t* field = nullptr;
        switch (n.field) {
          case Field::kMonth:
            field = &month;
            break;
          case Field::kDay:
            field = &day;
            break;
          case Field::kHour:
          case Field::kHour12:
            field = &hour;
            break;
          case Field::kMinute:
            field = &minute;
            break;
          case Field::kSecond:
            field = &second;
            break;
        }
        if (!ReadNum(text, n.min_read, 2, *field)) return std::nullopt;
        // From here on the case concerns seconds alone.
        if (n.field != Field::kSecond) break;
        // Go reads a fraction after the seconds even when the layout has none.
        if (text.size() > 1 && text[0] == '.' && text[1] >= '0' && text[1] <= '9' &&
            !(layout.size() > 1 && (layout[0] == '.' || layout[0] == ','))) {
          text.remove_prefix(1);
          std::string digits;
          while (!text.empty() && text[0] >= '0' && text[0] <= '9') {
            digits += text[0];
            text.remove_prefix(1);
          }
          // Padding on the right turns the digits into nanoseconds: "5" becomes "500000000".
          // Digits past the ninth are dropped.
          digits.resize(9, '0');
          nanos = std::atoll(digits.c_str());
        }
        break;
      }
      case Tok::kLongYear:
        if (!ReadNum(text, 4, 4, year)) return std::nullopt;
        break;
      case Tok::kYear:
        if (!ReadNum(text, 2, 2, year)) return std::nullopt;
        // Two-digit years cover 1969 to 2068: 69 is 1969 and 68 is 2068.
        year += year >= 69 ? 1900 : 2000;
        break;
      case Tok::kPM:
      case Tok::pm: {
        std::string_view am = c.tok == Tok::kPM ? "AM" : "am";
        std::string_view p = c.tok == Tok::kPM ? "PM" : "pm";
        if (Starts(text, am)) {
          pm = 0;
        } else if (Starts(text, p)) {
          pm = 1;
        } else {
          return std::nullopt;
        }
        text.remove_prefix(2);
        break;
      }
      case Tok::kTZ: {
        // An abbreviation of three to five capitals, resolved once the wall
        // time is known.
        size_t n = 0;
        while (n < text.size() && n < 5 && text[n] >= 'A' && text[n] <= 'Z') ++n;
        if (n < 3) return std::nullopt;
        abbr = text.substr(0, n);
        text.remove_prefix(n);
        break;
      }
      case Tok::kISO8601TZ:
      case Tok::kISO8601ColonTZ:
      case Tok::kISO8601SecondsTZ:
      case Tok::kISO8601ShortTZ:
      case Tok::kISO8601ColonSecondsTZ:
      case Tok::kNumTZ:
      case Tok::kNumColonTZ:
      case Tok::kNumShortTZ:
      case Tok::kNumSecondsTz:
      case Tok::kNumColonSecondsTZ: {
        OffsetShape shape = *OffsetShapeOf(c.tok);
        int32_t off = 0;
        if (!ReadOffset(text, shape, off)) return std::nullopt;
        offset = off;
        break;
      }
      case Tok::kFracZero:
      case Tok::kFracNine: {
        if (text.empty() || text[0] != c.sep) {
          // A .999 fraction may be missing from the text, which leaves the nanoseconds as they
          // are; a .000 fraction may not.
          if (c.tok == Tok::kFracNine) break;
          return std::nullopt;
        }
        text.remove_prefix(1);
        std::string digits;
        while (!text.empty() && text[0] >= '0' && text[0] <= '9') {
          digits += text[0];
          text.remove_prefix(1);
        }
        // The .000 form demands exactly as many digits as the layout shows, while the .999 form
        // takes any number.
        if (c.tok == Tok::kFracZero && static_cast<int>(digits.size()) != c.digits)
          return std::nullopt;
        if (digits.size() > 9) digits.resize(9);
        digits.resize(9, '0');
        nanos = std::atoll(digits.c_str());
        break;
      }
    }
  }
  // Text left over after the layout ends is a mismatch.
  if (!text.empty()) return std::nullopt;
  if (pm >= 0) {
    // With an AM/PM mark the hour must be 1 to 12. Then 3 PM becomes 15, 12 PM stays 12 and 12 AM
    // becomes 0.
    if (hour < 1 || hour > 12) return std::nullopt;
    if (pm == 1 && hour < 12) hour += 12;
    if (pm == 0 && hour == 12) hour = 0;
  }
  // February has 29 here so that the table lookup lets a leap day through; the year is checked
  // separately below. The month test must precede the lookup, since it guards the index.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  // Year 0, used when the layout names no year, counts as a leap year, so "Feb 29" alone is
  // accepted.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The wall-clock time counted as if it were UTC. Subtracting the zone's offset gives the real
  // Unix time: 01:00 on 1970-01-01 at +01:00 is 3600 - 3600 = 0.
  int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  int32_t zone = default_zone;
  int32_t off;
  // A zone name takes the offset the zone of the parse gives it ("CEST" in
  // Europe/Zurich is +02:00) and keeps that zone; UTC, and a name the zone
  // does not use, read as UTC. A numeric offset beside the name wins.
  std::optional<int32_t> named;
  if (!offset && !abbr.empty()) {
    if (abbr != "UTC") named = AbbrOffset(default_zone, abbr, local);
    if (!named) offset = 0;
  }
  if (named) {
    off = *named;
  } else if (offset) {
    off = *offset;
    // The zone of the parse keeps the time when it has that offset then (and
    // that name, if one is given): "+01:00" read in Europe/Zurich in winter is
    // CET; any other offset gets a zone of its own.
    ZoneInfo at = ZoneAt(default_zone, local - off);
    if (at.offset != off || (!abbr.empty() && at.abbr != abbr)) {
      zone = FixedZone(off);
      if (zone < 0) return std::nullopt;
    }
  } else {
    // Neither an offset nor a name was read, so the default zone decides which offset this wall
    // time has.
    off = ZoneOffsetForLocal(zone, local);
  }
  return ParsedTime{local - off, static_cast<int32_t>(nanos), zone};
}

std::string FormatGoLayout(std::string_view layout, int64_t unix_seconds, int32_t nanos,
                           int32_t zone) {
  ZoneInfo zi = ZoneAt(zone, unix_seconds);
  int32_t offset = zi.offset;
  Civil c = ToCivil(unix_seconds, nanos, offset);
  std::string out;
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    std::string_view tok_text = layout.substr(0, ch.len);
    layout.remove_prefix(ch.len);
    // Hours 0 and 12 both show as 12 on a twelve-hour clock, and 13 shows as 1.
    unsigned h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (ch.tok) {
      case Tok::kLiteral:
        out += tok_text;
        break;
      case Tok::kLongMonth:
        out += kMonths[c.month - 1];
        break;
      case Tok::kMonth:
        out += std::string_view(kMonths[c.month - 1]).substr(0, 3);
        break;
      case Tok::kLongWeekDay:
        out += kDays[static_cast<size_t>(c.weekday)];
        break;
      case Tok::kWeekDay:
        out += std::string_view(kDays[static_cast<size_t>(c.weekday)]).substr(0, 3);
        break;
      case Tok::kUnderDay:
        if (c.day < 10) out += ' ';
        Pad(out, c.day, 1);
        break;
      case Tok::kLongYear:
        Pad(out, c.year, 4);
        break;
      case Tok::kYear:
        // The second modulo keeps the result in 0..99 for negative years, where `%` gives a
        // negative remainder.
        Pad(out, ((c.year % 100) + 100) % 100, 2);
        break;
      case Tok::kPM:
        out += c.hour >= 12 ? "PM" : "AM";
        break;
      case Tok::pm:
        out += c.hour >= 12 ? "pm" : "am";
        break;
      case Tok::kTZ:
        AppendZoneName(out, zi);
        break;
      case Tok::kFracZero:
      case Tok::kFracNine:
        AppendFraction(out, c.nanos, ch.digits, ch.tok == Tok::kFracNine, ch.sep);
        break;
      // The remaining tokens are numbers or offsets, described by the same tables the parser uses.
      default:
        if (std::optional<Numeric> n = NumericOf(ch.tok)) {
          int64_t value = 0;
          switch (n->field) {
            case Field::kMonth:
              value = c.month;
              break;
            case Field::kDay:
              value = c.day;
              break;
            case Field::kHour:
              value = c.hour;
              break;
            case Field::kHour12:
              value = h12;
              break;
            case Field::kMinute:
              value = c.minute;
              break;
            case Field::kSecond:
              value = c.second;
              break;
          }
          Pad(out, value, n->width);
        } else if (std::optional<OffsetShape> shape = OffsetShapeOf(ch.tok)) {
          // A Z token prints "Z" whenever the offset is zero, whatever the zone is called; the
          // "-07" family prints "+00" style digits instead.
          if (shape->z && offset == 0) {
            out += 'Z';
          } else if (!shape->minutes) {
            // Hours alone, so the minutes of an offset such as +05:30 are dropped and "+05" is
            // shown.
            out += offset < 0 ? '-' : '+';
            Pad(out, std::abs(offset) / 3600, 2);
          } else {
            AppendOffset(out, offset, shape->colon, shape->seconds);
          }
        }
        break;
    }
  }
  return out;
}

}  // namespace oxvane::expr
