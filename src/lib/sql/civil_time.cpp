/*
 * Reads dates, clock times and zone offsets by position out of a string and turns the collected
 * fields into a value. The parsers fill a CivilTime piece by piece and move the caller's position
 * only on success, so the next part can start where the last one ended. They check form and clock
 * ranges; whether the day exists is left to CivilToValue.
 */
#include "lib/sql/civil_time.h"

#include <chrono>

#include <fmt/format.h>

namespace oxvane::sql {

namespace {

// Reads exactly n digits at pos. On failure *out keeps its old value. Callers here pass at most
// six digits, so the sum fits an int.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

std::string FormatMicros(Micros t) {
  // floor rounds towards the past, so the time of day is never negative: one microsecond before
  // 1970 gives 1969-12-31 and 23:59:59.999999.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss<std::chrono::microseconds> hms(t - days);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // 500000 microseconds become ".500000" and are trimmed to ".5". The check for zero guarantees a
  // non-zero digit at which the trimming stops.
  if (auto us = hms.subseconds().count(); us != 0) {
    std::string frac = fmt::format(".{:06}", us);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

}  // namespace

bool ParseCivilDate(std::string_view s, size_t* pos, CivilTime* out) {
  size_t p = *pos;
  size_t year_end = p;
  while (year_end < s.size() && s[year_end] >= '0' && s[year_end] <= '9') ++year_end;
  // The year is the whole run of digits, and fewer than four or more than six are refused.
  if (year_end - p < 4 || year_end - p > 6) return false;
  if (!Digits(s, p, year_end - p, &out->year)) return false;
  p = year_end;
  if (p >= s.size() || s[p] != '-' || !Digits(s, p + 1, 2, &out->month)) return false;
  p += 3;
  if (p >= s.size() || s[p] != '-' || !Digits(s, p + 1, 2, &out->day)) return false;
  *pos = p + 3;
  return true;
}

bool ParseCivilClock(std::string_view s, size_t start, size_t* pos, CivilTime* out) {
  size_t p = start;
  if (!Digits(s, p, 2, &out->hour) || p + 2 >= s.size() || s[p + 2] != ':' ||
      !Digits(s, p + 3, 2, &out->minute) || p + 5 >= s.size() || s[p + 5] != ':' ||
      !Digits(s, p + 6, 2, &out->second)) {
    return false;
  }
  p += 8;
  out->micros = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int digits = 0;
    int micros = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits after the sixth are counted but dropped, so ".1234567" is cut to 123456 and not
      // rounded.
      if (digits < 6) micros = micros * 10 + (s[p] - '0');
      ++digits;
      ++p;
    }
    if (digits == 0 || digits > 9) return false;
    // Scales a short fraction up to microseconds: ".5" is read as 5 and multiplied five times to
    // 500000.
    for (int i = digits; i < 6; ++i) micros *= 10;
    out->micros = micros;
  }
  // Second 60 is let through for leap seconds; CivilToValue adds it as a duration, so 23:59:60
  // becomes midnight of the next day.
  if (out->hour > 23 || out->minute > 59 || out->second > 60) return false;
  *pos = p;
  return true;
}

// Minutes and seconds are optional and the sign covers them all: "+05:30" gives 19800, "-03:30"
// gives -12600.
bool ParseZoneOffset(std::string_view s, size_t* pos, int* offset_seconds) {
  size_t p = *pos;
  if (p >= s.size() || (s[p] != '+' && s[p] != '-')) return false;
  int sign = s[p] == '-' ? -1 : 1;
  int h = 0, m = 0, sec = 0;
  if (!Digits(s, p + 1, 2, &h)) return false;
  p += 3;
  if (p < s.size() && s[p] == ':') {
    if (!Digits(s, p + 1, 2, &m)) return false;
    p += 3;
    if (p < s.size() && s[p] == ':') {
      if (!Digits(s, p + 1, 2, &sec)) return false;
      p += 3;
    }
  }
  *offset_seconds = sign * (h * 3600 + m * 60 + sec);
  *pos = p;
  return true;
}

Value CivilToValue(const CivilTime& t, std::string_view raw) {
  using namespace std::chrono;
  year_month_day ymd{year(t.year), month(static_cast<unsigned>(t.month)),
                     day(static_cast<unsigned>(t.day))};
  if (!ymd.ok()) return std::string(raw);
  // The offset is subtracted to reach UTC: 12:00 at +02:00, an offset of 7200, is 10:00 UTC.
  Micros instant = Micros(sys_days(ymd)) + hours(t.hour) + minutes(t.minute) + seconds(t.second) +
                   microseconds(t.micros) - seconds(t.offset_seconds);
  // SystemTime counts nanoseconds in 64 bits; keep a margin of a day on each side.
  constexpr auto kLimit = duration_cast<microseconds>(SystemTime::duration::max()) - days(1);
  // Compared in microseconds, before the conversion to SystemTime's finer unit could overflow.
  if (instant.time_since_epoch() > kLimit || instant.time_since_epoch() < -kLimit) {
    return FormatMicros(instant);
  }
  return SystemTime(duration_cast<SystemTime::duration>(instant.time_since_epoch()));
}

}  // namespace oxvane::sql
