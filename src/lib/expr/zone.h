#pragma once

// Time zones of time values: UTC, zones of a fixed offset, and the named zones
// of the system's time-zone database (/usr/share/zoneinfo, TZif files). A zone
// is a small number kept in the time value; zones are loaded once and never
// freed, so the numbers stay valid for the life of the process. Thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace oxvane::expr {

inline constexpr int32_t kUtcZone = 0;

// The zone called `name` ("UTC", "Local" (the server runs in UTC), "Europe/Zurich",
// "+02:00"); -1 when there is no such zone.
int32_t FindZone(std::string_view name);
// A zone of a fixed offset without a name, as a parsed "+02:00" gives; -1 when
// the table of zones is full.
int32_t FixedZone(int32_t offset_seconds);

// The name a location shows ("Europe/Zurich", "UTC"); empty for a fixed offset.
std::string_view ZoneName(int32_t zone);

struct ZoneInfo {
  int32_t offset;         // seconds east of UTC
  std::string_view abbr;  // "CET", "UTC"; empty for a fixed zone
};
// What is in force in `zone` at the instant `unix_seconds`.
ZoneInfo ZoneAt(int32_t zone, int64_t unix_seconds);
// The offset that applies to the wall-clock time `local_seconds` (seconds since
// 1970-01-01 00:00 read as local time) in `zone`.
int32_t ZoneOffsetForLocal(int32_t zone, int64_t local_seconds);
// The offset `zone` gives the abbreviation `abbr` ("CEST") for the wall-clock
// time `local_seconds`: the one in force then when it carries that name, else
// any offset of the zone's that does; nullopt when the zone never uses it.
std::optional<int32_t> AbbrOffset(int32_t zone, std::string_view abbr, int64_t local_seconds);

}  // namespace oxvane::expr
