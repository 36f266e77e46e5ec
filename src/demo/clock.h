#pragma once

// The calendar of a demo run. Every date of the demo data is counted in days
// from the run day, which is taken once, in UTC, when the run starts, so a run
// that crosses midnight (or a server whose local zone differs) never gives two
// records different "todays".

#include <string>

#include "lib/base/time.h"

namespace oxvane::demo {

class Clock {
 public:
  // The run day is the UTC date of `now`.
  explicit Clock(SystemTime now);

  // The run day + n days as "YYYY-MM-DD".
  std::string Day(int n) const;
  // The run day + n days at hour:minute as "YYYY-MM-DDTHH:MM:00" (no zone).
  std::string At(int n, int hour, int minute) const;
  // n moved off a weekend: a Saturday gives n - 1, a Sunday n + 1.
  int Workday(int n) const;

  // Days since 1970-01-01 of the run day.
  int64_t today() const { return today_; }

 private:
  int64_t today_;
};

}  // namespace oxvane::demo
