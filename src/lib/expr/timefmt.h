#pragma once

// Go-style rendering and parsing of times and durations, as the language shows
// them: string(now()) gives "2026-12-16 02:07:18.5 +0000 UTC", durations print
// as "1h2m3.5s", and date() reads Go reference layouts ("2006-01-02 15:04").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oxvane::expr {

// A time is seconds since the Unix epoch, the nanoseconds within that second
// and a zone number of zone.h.
void AppendGoTime(std::string& out, int64_t unix_seconds, int32_t nanos, int32_t zone);
void AppendGoDuration(std::string& out, int64_t nanos);

// "300ms", "-1.5h", "2h45m"; nullopt when not a duration or out of range.
std::optional<int64_t> ParseGoDuration(std::string_view s);

struct ParsedTime {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
  int32_t zone = 0;
};
// Parses `text` with a Go reference layout; a text without a zone is read as
// wall-clock time in `default_zone`, one with an offset gets a fixed zone of
// that offset (UTC for zero). Fields the layout lacks are those of January 1,
// year 0, at midnight ("15:04" reads a time of day on that date). nullopt when
// the text does not match.
std::optional<ParsedTime> ParseGoLayout(std::string_view layout, std::string_view text,
                                        int32_t default_zone);
// Formats with a Go reference layout.
std::string FormatGoLayout(std::string_view layout, int64_t unix_seconds, int32_t nanos,
                           int32_t zone);

}  // namespace oxvane::expr
