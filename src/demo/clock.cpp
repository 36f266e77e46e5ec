/*
 * Turns the instant a run starts into a UTC day number and derives dates, times and workdays from
 * it by counting days.
 */
#include "demo/clock.h"

#include <chrono>

#include <fmt/format.h>

namespace oxvane::demo {

namespace {

// Rounds down where plain division rounds toward zero: -1 second over 86400 gives day -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Clock::Clock(SystemTime now) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  today_ = FloorDiv(secs, 86400);
}

std::string Clock::Day(int n) const {
  int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(today_ + n, y, m, d);
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d);
}

std::string Clock::At(int n, int hour, int minute) const {
  return fmt::format("{}T{:02d}:{:02d}:00", Day(n), hour, minute);
}

int Clock::Workday(int n) const {
  // 1970-01-01 was a Thursday; 0 is Sunday, 6 Saturday.
  int64_t weekday = ((today_ + n) % 7 + 7 + 4) % 7;
  // Day 2 was a Saturday: 2 + 7 + 4 = 13, and 13 % 7 = 6.
  if (weekday == 6) return n - 1;
  if (weekday == 0) return n + 1;
  return n;
}

}  // namespace oxvane::demo
