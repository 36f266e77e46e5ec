#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oxvane {

using SystemTime = std::chrono::system_clock::time_point;

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, to the second: the one stored time form.
std::string FormatTimeUTC(SystemTime t);
// The current time in that form.
std::string NowText();
// Parses RFC 3339 text ("2026-12-15T20:51:05Z", "...+01:00", fractional seconds
// allowed); nullopt when it is not such a time.
// A time SystemTime cannot hold (before 1677 or after 2262) is none.
std::optional<SystemTime> ParseRFC3339(std::string_view s);
// The same to the whole second, for every year from 0000 to 9999.
std::optional<std::chrono::sys_seconds> ParseRFC3339Seconds(std::string_view s);
// RFC 3339 with fractional seconds only when not zero (nanosecond precision,
// trailing zeros dropped), in UTC with "Z".
std::string FormatRFC3339Nano(SystemTime t);
// The same appended to `*out`.
void AppendRFC3339Nano(std::string* out, SystemTime t);
// "YYYY-MM-DDTHH:MM:SS" of a UTC second, without a zone, in every year from
// 0000 to 9999 (SystemTime ends at 1677 and 2262).
std::string FormatDateTimeSeconds(std::chrono::sys_seconds t);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace oxvane
