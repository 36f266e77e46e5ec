/*
 * Turns ISO-style texts and clock readings into a DateTime and prints one by a format string.
 * ParseDateTime walks the text with a single index that Digits, ParseClock and ParseZone advance
 * in turn, and records in has_date and has_time which half was given. FormatDateTime resolves a
 * named format, checks in a first pass that the value has the parts asked for, and prints in a
 * second. Month and day numbers index the name tables directly, so a DateTime must hold a real
 * calendar date before it is formatted.
 */
#include "lib/templ/datefmt.h"

#include <cstdio>

#include <fmt/format.h>

#include "lib/base/time.h"

namespace oxvane::templ {
namespace {

constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
// Used by 'N'. March to July stay whole and September takes four letters, so these can't be cut
// from kMonths.
constexpr std::string_view kMonthsAP[] = {"Jan.", "Feb.", "March", "April", "May",  "June",
                                          "July", "Aug.", "Sept.", "Oct.",  "Nov.", "Dec."};
// Starts at Sunday to match the weekday number worked out in FormatDateTime.
constexpr std::string_view kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; ParseDateTime tests the month before calling.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDaysIn[m - 1];
}

// Reads exactly `n` digits at s[*i].
bool Digits(std::string_view s, size_t* i, size_t n, unsigned* out) {
  // The index and *out are written only after n digits have passed, so a failed read leaves both
  // as they were.
  if (*i + n > s.size()) return false;
  unsigned v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

// Reads "HH:MM" with optional seconds and fraction, and leaves the index on the first character
// after them for ParseZone. On failure t may be partly filled; ParseDateTime then drops it.
bool ParseClock(std::string_view s, size_t* i, DateTime* t) {
  if (!Digits(s, i, 2, &t->hour) || *i >= s.size() || s[*i] != ':') return false;
  ++*i;
  if (!Digits(s, i, 2, &t->minute)) return false;
  if (*i < s.size() && s[*i] == ':') {
    ++*i;
    if (!Digits(s, i, 2, &t->second)) return false;
    if (*i < s.size() && (s[*i] == '.' || s[*i] == ',')) {
      ++*i;
      // The first digit weighs 100000 and each later one a tenth of that: ".25" gives 2 * 100000 +
      // 5 * 10000 = 250000. After six digits scale is 0, so further digits are consumed but add
      // nothing.
      unsigned micro = 0, scale = 100000;
      size_t start = *i;
      while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') {
        micro += (s[*i] - '0') * scale;
        scale /= 10;
        ++*i;
      }
      if (*i == start) return false;
      t->microsecond = micro;
    }
  }
  // Second 60 passes, which leaves room for a leap second.
  return t->hour < 24 && t->minute < 60 && t->second < 61;
}

// Must end exactly at the end of the text, so trailing characters fail the parse. No zone at all
// leaves the offset at 0; "+0530", "+05:30" and "+05" are accepted forms.
bool ParseZone(std::string_view s, size_t* i, DateTime* t) {
  if (*i == s.size()) return true;
  if (s[*i] == 'Z' || s[*i] == 'z') {
    ++*i;
    return *i == s.size();
  }
  if (s[*i] != '+' && s[*i] != '-') return false;
  int sign = s[*i] == '-' ? -1 : 1;
  ++*i;
  unsigned h = 0, m = 0;
  if (!Digits(s, i, 2, &h)) return false;
  if (*i < s.size() && s[*i] == ':') ++*i;
  if (*i < s.size() && !Digits(s, i, 2, &m)) return false;
  if (h > 23 || m > 59) return false;
  // The cast comes before the sign, since multiplying unsigned seconds by -1 would wrap. "-03:30"
  // gives -(10800 + 1800) = -12600.
  t->offset_seconds = sign * static_cast<int>(h * 3600 + m * 60);
  return *i == s.size();
}

// Zone characters are in neither this set nor the date set, so they don't blank a result. c, r and
// U count as date characters alone: a bare date prints them with midnight.
bool AsksForTime(char c) {
  return std::string_view("aAfgGhHiPsu").find(c) != std::string_view::npos;
}
bool AsksForDate(char c) {
  return std::string_view("bcdDEFjlLmMnNortSUwWyYz").find(c) != std::string_view::npos;
}

// A text that is no known name is taken as the format itself.
std::string_view NamedFormat(std::string_view f) {
  if (f == "DATE_FORMAT") return "N j, Y";
  if (f == "DATETIME_FORMAT") return "N j, Y, P";
  if (f == "SHORT_DATE_FORMAT") return "m/d/Y";
  if (f == "SHORT_DATETIME_FORMAT") return "m/d/Y P";
  if (f == "TIME_FORMAT") return "P";
  if (f == "YEAR_MONTH_FORMAT") return "F Y";
  if (f == "MONTH_DAY_FORMAT") return "F j";
  return f;
}

// The sign is split off first, so that hours and minutes are divided from a positive number:
// -12600 gives 3 and 30, printed "-0330" or "-03:30".
std::string Offset(int secs, bool colon) {
  char sign = secs < 0 ? '-' : '+';
  int a = secs < 0 ? -secs : secs;
  return fmt::format("{}{:02}{}{:02}", sign, a / 3600, colon ? ":" : "", a / 60 % 60);
}

std::string Hour12(const DateTime& t) {
  unsigned h = t.hour % 12;
  return std::to_string(h == 0 ? 12 : h);
}

}  // namespace

std::optional<DateTime> ParseDateTime(std::string_view s) {
  DateTime t;
  size_t i = 0;
  // A colon at index 2 can only be a clock, as a date has its third year digit there. The date
  // fields keep their 1970-01-01 defaults, which keeps later calendar arithmetic valid.
  if (s.size() >= 5 && s[2] == ':') {
    t.has_date = false;
    if (!ParseClock(s, &i, &t) || !ParseZone(s, &i, &t)) return std::nullopt;
    return t;
  }
  unsigned y = 0;
  if (!Digits(s, &i, 4, &y) || i >= s.size() || s[i] != '-') return std::nullopt;
  ++i;
  if (!Digits(s, &i, 2, &t.month) || i >= s.size() || s[i] != '-') return std::nullopt;
  ++i;
  if (!Digits(s, &i, 2, &t.day)) return std::nullopt;
  t.year = y;
  // The month tests must stay in front, because DaysInMonth indexes by month. 2026-02-29 fails
  // here: 29 > 28.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysInMonth(t.year, t.month))
    return std::nullopt;
  if (i == s.size()) {
    t.has_time = false;
    return t;
  }
  if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return std::nullopt;
  ++i;
  if (!ParseClock(s, &i, &t) || !ParseZone(s, &i, &t)) return std::nullopt;
  return t;
}

DateTime DateTimeFromTimePoint(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  int64_t us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  // Rounds down rather than toward zero, so times before the epoch keep nonnegative parts. For us
  // = -1, secs and days are both -1, rem is 86399, and the result is 23:59:59.999999 on
  // 1969-12-31.
  int64_t secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  DateTime t;
  CivilFromDays(days, t.year, t.month, t.day);
  t.hour = static_cast<unsigned>(rem / 3600);
  t.minute = static_cast<unsigned>(rem / 60 % 60);
  t.second = static_cast<unsigned>(rem % 60);
  t.microsecond = static_cast<unsigned>(us - secs * 1000000);
  return t;
}

std::string FormatDateTime(const DateTime& t, std::string_view format, bool time_only) {
  format = NamedFormat(format);
  // Runs before anything is printed, so a missing part gives "" and not half a text. Escaped
  // characters are skipped, and under time_only date letters are plain text that asks for nothing.
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (time_only && AsksForDate(c)) continue;
    if ((!t.has_time && AsksForTime(c)) || (!t.has_date && AsksForDate(c))) return "";
  }
  const int64_t days = DaysFromCivil(t.year, t.month, t.day);
  // Day 0 was a Thursday, hence + 4. The + 7 repairs the negative remainder of early dates: days =
  // -5 gives -1, then 6, Saturday.
  const unsigned weekday = static_cast<unsigned>(((days + 4) % 7 + 7) % 7);  // 0 = Sunday
  const unsigned doy = static_cast<unsigned>(days - DaysFromCivil(t.year, 1, 1)) + 1;
  // The Thursday of a Monday-to-Sunday week decides which year the week belongs to. For Friday
  // 2027-01-01 it is 2026-12-31, 364 days into its year: 364 / 7 + 1 = week 53 of 2026.
  auto iso_week = [&](int64_t* iso_year) {
    unsigned iso_wd = weekday == 0 ? 7 : weekday;
    int64_t thursday = days - (static_cast<int64_t>(iso_wd) - 4);
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(thursday, y, m, d);
    *iso_year = y;
    return static_cast<unsigned>((thursday - DaysFromCivil(y, 1, 1)) / 7 + 1);
  };
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '\\') {
      // A lone backslash at the end prints nothing.
      if (i + 1 < format.size()) out.push_back(format[++i]);
      continue;
    }
    if (time_only && AsksForDate(c)) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case 'a':
        out += t.hour < 12 ? "a.m." : "p.m.";
        break;
      case 'A':
        out += t.hour < 12 ? "AM" : "PM";
        break;
      case 'b':
        for (char k : kMonths[t.month - 1].substr(0, 3))
          out.push_back(static_cast<char>(k >= 'A' && k <= 'Z' ? k + 32 : k));
        break;
      case 'c':
        out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                           t.minute, t.second);
        if (t.microsecond) out += fmt::format(".{:06}", t.microsecond);
        out += Offset(t.offset_seconds, true);
        break;
      case 'd':
        out += fmt::format("{:02}", t.day);
        break;
      case 'D':
        out += kDays[weekday].substr(0, 3);
        break;
      case 'e':
      case 'T':
        out += t.offset_seconds == 0 ? std::string("UTC") : Offset(t.offset_seconds, false);
        break;
      case 'E':
      case 'F':
        out += kMonths[t.month - 1];
        break;
      case 'f':
        out += Hour12(t);
        if (t.minute) out += fmt::format(":{:02}", t.minute);
        break;
      case 'g':
        out += Hour12(t);
        break;
      case 'G':
        out += std::to_string(t.hour);
        break;
      case 'h':
        out += fmt::format("{:02}", t.hour % 12 == 0 ? 12 : t.hour % 12);
        break;
      case 'H':
        out += fmt::format("{:02}", t.hour);
        break;
      case 'i':
        out += fmt::format("{:02}", t.minute);
        break;
      case 'I':
        out += '0';
        break;
      case 'j':
        out += std::to_string(t.day);
        break;
      case 'l':
        out += kDays[weekday];
        break;
      case 'L':
        out += IsLeap(t.year) ? "True" : "False";
        break;
      case 'm':
        out += fmt::format("{:02}", t.month);
        break;
      case 'M':
        out += kMonths[t.month - 1].substr(0, 3);
        break;
      case 'n':
        out += std::to_string(t.month);
        break;
      case 'N':
        out += kMonthsAP[t.month - 1];
        break;
      // Differs from 'Y' around New Year: 2027-01-01 prints 2026 here.
      case 'o': {
        int64_t y = 0;
        iso_week(&y);
        out += std::to_string(y);
        break;
      }
      case 'O':
        out += Offset(t.offset_seconds, false);
        break;
      case 'P':
        // Exact hours lose their minutes: 08:00 gives "8 a.m.", 12:05 gives "12:05 p.m.". Seconds
        // play no part, so 12:00:30 is still "noon".
        if (t.minute == 0 && t.hour == 0) {
          out += "midnight";
        } else if (t.minute == 0 && t.hour == 12) {
          out += "noon";
        } else {
          out += Hour12(t);
          if (t.minute) out += fmt::format(":{:02}", t.minute);
          out += t.hour < 12 ? " a.m." : " p.m.";
        }
        break;
      case 'r':
        out += fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kDays[weekday].substr(0, 3),
                           t.day, kMonths[t.month - 1].substr(0, 3), t.year, t.hour, t.minute,
                           t.second, Offset(t.offset_seconds, false));
        break;
      case 's':
        out += fmt::format("{:02}", t.second);
        break;
      case 'S':
        // 11, 12 and 13 match none of the listed days and so get "th".
        if (t.day == 1 || t.day == 21 || t.day == 31) {
          out += "st";
        } else if (t.day == 2 || t.day == 22) {
          out += "nd";
        } else if (t.day == 3 || t.day == 23) {
          out += "rd";
        } else {
          out += "th";
        }
        break;
      case 't':
        out += std::to_string(DaysInMonth(t.year, t.month));
        break;
      case 'u':
        out += fmt::format("{:06}", t.microsecond);
        break;
      case 'U':
        // The fields are local time, so the offset is taken off: 08:00 at +01:00 counts as 28800 -
        // 3600 seconds into the UTC day.
        out += std::to_string(days * 86400 + t.hour * 3600 + t.minute * 60 + t.second -
                              t.offset_seconds);
        break;
      case 'w':
        out += std::to_string(weekday);
        break;
      case 'W': {
        int64_t y = 0;
        out += std::to_string(iso_week(&y));
        break;
      }
      case 'y':
        out += fmt::format("{:02}", t.year % 100);
        break;
      case 'Y':
        out += fmt::format("{:04}", t.year);
        break;
      case 'z':
        out += std::to_string(doy);
        break;
      case 'Z':
        out += std::to_string(t.offset_seconds);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace oxvane::templ
