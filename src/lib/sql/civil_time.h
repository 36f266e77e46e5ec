#pragma once

// Calendar date and time values as the server drivers receive them, and their
// conversion to the layer's time value. Shared by the PostgreSQL and MySQL
// drivers so that both read dates alike.

#include <string>
#include <string_view>

#include "lib/sql/sql.h"

namespace oxvane::sql {

// A date and wall-clock time with the offset from UTC it is given in.
struct CivilTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int micros = 0;          // 0..999999
  int offset_seconds = 0;  // east of UTC
};

// "YYYY-MM-DD" (four or more year digits) at s[*pos]; advances *pos past it.
bool ParseCivilDate(std::string_view s, size_t* pos, CivilTime* out);
// "HH:MM:SS" with an optional fraction of up to nine digits (kept to the
// microsecond) at s[start]; sets *pos past it.
bool ParseCivilClock(std::string_view s, size_t start, size_t* pos, CivilTime* out);
// "+HH", "+HH:MM" or "+HH:MM:SS" (or "-") at s[*pos]; advances *pos past it.
bool ParseZoneOffset(std::string_view s, size_t* pos, int* offset_seconds);

// The instant as a SystemTime. An instant outside the years SystemTime holds
// (about 1678 to 2261) becomes RFC 3339 UTC text instead, the form AsText prints
// for a time. A date that does not exist (2023-02-30) gives `raw` as text.
Value CivilToValue(const CivilTime& t, std::string_view raw);

}  // namespace oxvane::sql
