#pragma once

// Date and time formats with Django's format characters, for the `date` and
// `time` filters and the `now` tag. Names are English; every time is shown
// in the offset it was given with (UTC for the clock and for texts ending in
// "Z"). Supported characters:
//
//   day    d j D l S w z          month  m n M b F E N t
//   year   y Y o L                week   W (ISO 8601)
//   time   a A f g G h H i s u P  zone   e O T Z I
//   whole  c (ISO 8601) r (RFC 5322) U (seconds since the epoch)
//
// A backslash prints the next character as it is; every other character is
// copied. `e` and `T` print "UTC" for a zero offset and "+HHMM" otherwise;
// `I` (daylight saving) is always "0", as fixed offsets know no DST. A date
// without a time of day formats to "" when the format asks for a time part,
// a time of day without a date to "" when it asks for a date part.
// The named formats DATE_FORMAT ("N j, Y"), DATETIME_FORMAT ("N j, Y, P"),
// SHORT_DATE_FORMAT ("m/d/Y"), SHORT_DATETIME_FORMAT ("m/d/Y P"),
// TIME_FORMAT ("P"), YEAR_MONTH_FORMAT ("F Y") and MONTH_DAY_FORMAT ("F j")
// stand for their English defaults.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oxvane::templ {

struct DateTime {
  int64_t year = 1970;
  unsigned month = 1, day = 1;
  unsigned hour = 0, minute = 0, second = 0;
  unsigned microsecond = 0;
  int offset_seconds = 0;
  bool has_date = true;
  bool has_time = true;
};

// "2026-12-16", "2026-12-16T08:30:00Z", "2026-12-16 08:30:00.25+01:00",
// "08:30", "08:30:15"; nullopt for anything else.
std::optional<DateTime> ParseDateTime(std::string_view text);
DateTime DateTimeFromTimePoint(std::chrono::system_clock::time_point t);

// `time_only`: the `time` filter, whose formats print only the time-of-day
// and zone characters and copy the others.
std::string FormatDateTime(const DateTime& t, std::string_view format, bool time_only);

}  // namespace oxvane::templ
