#include "lib/base/time.h"

#include <cstdio>

namespace oxvane {

namespace {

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

// "YYYY-MM-DDTHH:MM:SS" of the UTC second `s` since the epoch, then the
// nanoseconds after it (trailing zeros dropped, none when zero) and "Z" when
// `zone`. Formatted by hand: gmtime_r takes the C library's time-zone lock,
// which every thread formatting a time would wait on (a page of records
// formats one per time cell), and snprintf costs more than the rest together.
void AppendUTC(std::string* out, int64_t s, int64_t nanos, bool zone) {
  const int64_t day = (s >= 0 ? s : s - 86399) / 86400;
  const int64_t in_day = s - day * 86400;
  int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(day, y, m, d);
  char buf[40];
  char* p = buf;
  auto two = [&p](int64_t v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  if (y >= 0 && y <= 9999) {
    two(y / 100);
    two(y % 100);
  } else {
    p += std::snprintf(p, sizeof buf, "%04lld", static_cast<long long>(y));
  }
  *p++ = '-';
  two(m);
  *p++ = '-';
  two(d);
  *p++ = 'T';
  two(in_day / 3600);
  *p++ = ':';
  two(in_day / 60 % 60);
  *p++ = ':';
  two(in_day % 60);
  if (nanos != 0) {
    *p++ = '.';
    int64_t rest = nanos;
    int digits = 9;
    while (rest % 10 == 0) {
      rest /= 10;
      --digits;
    }
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    p += digits;
  }
  if (zone) *p++ = 'Z';
  out->append(buf, static_cast<size_t>(p - buf));
}

}  // namespace

void AppendRFC3339Nano(std::string* out, SystemTime t) {
  using namespace std::chrono;
  // From the count itself: the whole seconds of the earliest instants would
  // not fit SystemTime's nanoseconds.
  const int64_t count = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t s = count / 1'000'000'000;
  int64_t nanos = count % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --s;
  }
  AppendUTC(out, s, nanos, /*zone=*/true);
}

std::string FormatDateTimeSeconds(std::chrono::sys_seconds t) {
  std::string out;
  AppendUTC(&out, t.time_since_epoch().count(), 0, /*zone=*/false);
  return out;
}

std::string FormatTimeUTC(SystemTime t) {
  return FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(t));
}

std::string NowText() { return FormatTimeUTC(std::chrono::system_clock::now()); }

std::string FormatRFC3339Nano(SystemTime t) {
  std::string out;
  AppendRFC3339Nano(&out, t);
  return out;
}

namespace {

// An RFC 3339 time as its whole seconds and the nanoseconds after them.
struct Parsed {
  std::chrono::sys_seconds seconds;
  int64_t nanos;
};

std::optional<Parsed> Parse(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    long long scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || !Digits(s, i + 4, 2, &om)) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return Parsed{sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offset), nanos};
}

}  // namespace

std::optional<SystemTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  std::optional<Parsed> p = Parse(s);
  if (!p) return std::nullopt;
  // A time SystemTime cannot hold (before 1677 or after 2262, "9999-12-31"
  // as a far end above all) is no such time here: converted, it would wrap
  // around to another instant.
  constexpr auto kFirst = ceil<seconds>(SystemTime::min()) + seconds(1);
  constexpr auto kLast = floor<seconds>(SystemTime::max()) - seconds(1);
  if (p->seconds.time_since_epoch() < kFirst.time_since_epoch() ||
      p->seconds.time_since_epoch() > kLast.time_since_epoch()) {
    return std::nullopt;
  }
  return time_point_cast<system_clock::duration>(p->seconds) +
         duration_cast<system_clock::duration>(nanoseconds(p->nanos));
}

std::optional<std::chrono::sys_seconds> ParseRFC3339Seconds(std::string_view s) {
  std::optional<Parsed> p = Parse(s);
  if (!p) return std::nullopt;
  return p->seconds;
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

}  // namespace oxvane
