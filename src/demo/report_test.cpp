/*
 * Pins the exact log text and tallies of Report, the padding by characters, and the date
 * arithmetic of Clock. The report tests that look at output collect it through a lambda appending
 * to a local string, which is declared before the report so that it outlives it. The clock tests
 * use fixed instants, so no result depends on the day they are run.
 */
#include "demo/report.h"

#include <gtest/gtest.h>

#include <string>

#include "demo/clock.h"

namespace oxvane::demo {
namespace {

TEST(ReportTest, LinesPadByCharactersAndCountByStatus) {
  std::string out;
  Report r([&out](std::string_view s) { out += s; });
  r.Heading("Tabellen");
  r.Add("Tabelle", "clients", kCreated);
  r.Add("Datensätze", "x", kUnchanged);
  r.Add("Spalte", "tasks.state", kUpdated);
  // This kind has 25 characters, more than the 16 of its column, so it is printed whole and pushes
  // the rest of the line to the right.
  r.Add("Eine sehr lange Objektart", "y", "other");
  r.Check("Datensätze tasks", "22");
  EXPECT_EQ(out,
            "\n== Tabellen\n"
            "  Tabelle          angelegt     clients\n"
            "  Datensätze       unverändert  x\n"
            "  Spalte           aktualisiert tasks.state\n"
            "  Eine sehr lange Objektart other        y\n"
            "  prüfen           Datensätze tasks                             22\n");
  EXPECT_EQ(r.counts().at("Tabelle").created, 1);
  EXPECT_EQ(r.counts().at("Datensätze").unchanged, 1);
  EXPECT_EQ(r.counts().at("Spalte").updated, 1);
  // Any status but the two counted ones is unchanged.
  EXPECT_EQ(r.counts().at("Eine sehr lange Objektart").unchanged, 1);
  EXPECT_EQ(r.Created(), 1);
  ASSERT_EQ(r.checks().size(), 1u);
  EXPECT_EQ(r.checks()[0].name, "Datensätze tasks");
}

TEST(ReportTest, ProblemTextIsKeptAndPrintedOnce) {
  std::string out;
  Report r([&out](std::string_view s) { out += s; });
  r.Problem("ERWARTET: a");
  r.Problemf("FEHLER: {}", "b");
  // Formats to the same text as the first problem, so it is neither stored nor printed again.
  r.Problemf("ERWARTET: {}", "a");
  EXPECT_EQ(r.problems(), (std::vector<std::string>{"ERWARTET: a", "FEHLER: b"}));
  EXPECT_EQ(out, "  !! ERWARTET: a\n  !! FEHLER: b\n");
}

TEST(ReportTest, WithoutWriter) {
  // With no writer the lines go nowhere, but the counts must still rise.
  Report r;
  r.Add("Tabelle", "x", kCreated);
  r.Problem("FEHLER: x");
  EXPECT_EQ(r.Created(), 1);
}

TEST(PadRightTest, CountsCodePoints) {
  EXPECT_EQ(PadRight("unverändert", 12), "unverändert ");
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("abcdef", 4), "abcdef");
  EXPECT_EQ(PadRight("", 2), "  ");
}

SystemTime At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

TEST(ClockTest, DaysFromTheUTCRunDay) {
  // Just before midnight UTC is still that day, whatever the local zone says.
  Clock c(At("2026-12-14T23:59:59Z"));
  EXPECT_EQ(c.Day(0), "2026-12-14");
  EXPECT_EQ(c.Day(-14), "2026-11-30");
  // December 14 plus 18 days is one past the 31st, so the year rolls over too.
  EXPECT_EQ(c.Day(18), "2027-01-01");
  EXPECT_EQ(c.At(1, 9, 30), "2026-12-15T09:30:00");
  EXPECT_EQ(c.At(-1, 17, 5), "2026-12-13T17:05:00");
  EXPECT_EQ(Clock(At("2026-12-15T00:00:00Z")).Day(0), "2026-12-15");
  // An instant before the Unix epoch must round down to its own day, not towards zero to
  // 1970-01-01.
  EXPECT_EQ(Clock(At("1969-12-31T12:00:00Z")).Day(0), "1969-12-31");
}

// Arguments and results are both offsets from the run day: Saturday at 5 goes back to Friday at 4,
// Sunday at 6 goes on to Monday at 7.
TEST(ClockTest, WorkdayMovesWeekendsToTheNearestWorkingDay) {
  Clock c(At("2026-12-14T10:00:00Z"));  // a Monday
  struct Case {
    int n;
    int want;
  };
  // +5 is Saturday 19th, +6 Sunday 20th, -2 Saturday 12th, -1 Sunday 13th.
  for (Case k :
       {Case{0, 0}, Case{4, 4}, Case{5, 4}, Case{6, 7}, Case{-2, -3}, Case{-1, 0}, Case{7, 7}}) {
    EXPECT_EQ(c.Workday(k.n), k.want) << k.n;
  }
}

}  // namespace
}  // namespace oxvane::demo
