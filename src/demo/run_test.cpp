// The run frame with sections written for the test: headings, aborts, the
// elapsed time, and failures that are not aborts.

#include "demo/demo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace oxvane::demo {
namespace {

using ::testing::HasSubstr;

// Stands in for the server: one route answers with a single group, every other path gets a 404.
// The error body matters, since the abort test expects it word for word in the status message.
http::Handler Groups() {
  return [](http::Request& req, http::ResponseWriter& w) {
    if (req.path == "/api/v1/groups") {
      w.WriteHeader(200);
      w.Write(R"({"groups":[{"id":"g1","name":"Finance"}]})");
      return;
    }
    w.WriteHeader(404);
    w.Write(R"({"error":{"code":"not_found","message":"no such route"}})");
  };
}

// A tiny section: finds the group "Finance" or reports what it would create.
void EnsureFinance(Seeder& s) {
  // The first match returns; falling out of the loop, also on an empty list, means the group is
  // absent. Nothing is posted in that case, only the report line is written.
  for (const json::Object& g : s.client().ListOf("/groups", "groups")) {
    if (Str(g, "name") == "Finance") {
      s.report().Add("Gruppe", "Finance", kUnchanged);
      return;
    }
  }
  s.report().Add("Gruppe", "Finance", kCreated);
}

// The writer keeps the pointer, so the string must outlive every run made with these options. The
// base URL ends in a slash on purpose of the match above: the handler must still see
// "/api/v1/groups".
Options TestOptions(std::string* log) {
  Options o;
  o.base_url = "http://demo.internal/";
  o.http_client = HandlerClient(Groups());
  o.token = "t";
  o.log = [log](std::string_view s) { *log += s; };
  return o;
}

// The section without work still prints its heading, and the blank line between sections comes
// from the newline that starts each heading.
TEST(RunTest, SectionsRunInOrderUnderTheirHeadings) {
  std::string log;
  RunResult r = RunSections(Context::Background(), TestOptions(&log),
                            {{"Zugriff", EnsureFinance}, {"Leer", [](Seeder&) {}}});
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(log, "\n== Zugriff\n  Gruppe           unverändert  Finance\n\n== Leer\n");
  EXPECT_EQ(r.report.Created(), 0);
  EXPECT_GT(r.report.elapsed().count(), 0);
}

// The 404 in the second section becomes the run's status instead of an exception for the caller.
// What the first section counted stays in the report, the elapsed time is still set, and the third
// section never starts.
TEST(RunTest, AnAbortEndsTheRunWithTheReportSoFar) {
  std::string log;
  bool later_ran = false;
  RunResult r = RunSections(Context::Background(), TestOptions(&log),
                            {{"Zugriff", EnsureFinance},
                             {"Kaputt", [](Seeder& s) { s.client().Get("/tables/missing"); }},
                             {"Danach", [&](Seeder&) { later_ran = true; }}});
  EXPECT_FALSE(r.status.ok());
  EXPECT_TRUE(r.status.Is(kErrApiCall));
  EXPECT_EQ(
      r.status.message(),
      R"(GET /api/v1/tables/missing -> HTTP 404: {"error":{"code":"not_found","message":"no such route"}})");
  EXPECT_FALSE(later_ran);
  EXPECT_THAT(log, HasSubstr("== Kaputt\n"));
  EXPECT_EQ(r.report.counts().at("Gruppe").unchanged, 1);
  EXPECT_GT(r.report.elapsed().count(), 0);

  // Asking for a table the run does not know aborts in the same way, with the name quoted in the
  // message.
  RunResult unknown = RunSections(Context::Background(), TestOptions(&log),
                                  {{"Tabellen", [](Seeder& s) { s.table("clients"); }}});
  EXPECT_EQ(unknown.status.message(), R"(unknown table "clients")");
}

// A std::logic_error passes through RunSections to the caller, so a programming error is not
// mistaken for a failed run.
TEST(RunTest, FailuresThatAreNotAbortsAreNotCaught) {
  std::string log;
  EXPECT_THROW(RunSections(Context::Background(), TestOptions(&log),
                           {{"Fehler", [](Seeder&) { throw std::logic_error("bug"); }}}),
               std::logic_error);
}

// Default options carry no client, so the run must end with a status before its first section.
TEST(RunTest, WithoutAnHTTPClientNothingRuns) {
  bool ran = false;
  Options o;
  RunResult r = RunSections(Context::Background(), o, {{"X", [&](Seeder&) { ran = true; }}});
  EXPECT_EQ(r.status.message(), "demo: no HTTP client given");
  EXPECT_FALSE(ran);
}

// Compares names, number and order at once, so adding, renaming or moving a section means changing
// this list as well.
TEST(RunTest, TheDemoRunHasItsEightSectionsInOrder) {
  std::vector<std::string> headings;
  for (const Section& s : DemoSections()) headings.push_back(s.heading);
  EXPECT_EQ(headings,
            (std::vector<std::string>{"Datenquelle", "Tabellen", "Datensätze", "Medien",
                                      "Ansichten", "Automatisierung", "Zugriff", "Stichproben"}));
}

TEST(RunTest, TheRunDayComesFromTheGivenInstant) {
  std::string log;
  Options o = TestOptions(&log);
  // One minute before midnight UTC, so a shift into a zone ahead of UTC would show up as the 20th.
  o.now = *ParseRFC3339("2026-12-19T23:59:00Z");  // a Saturday
  std::string day;
  int workday = 0;
  RunResult r = RunSections(Context::Background(), o, {{"Uhr", [&](Seeder& s) {
                                                          day = s.clock().Day(0);
                                                          workday = s.clock().Workday(0);
                                                        }}});
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(day, "2026-12-19");
  // Saturday moves back to Friday the 18th, one day before the run day.
  EXPECT_EQ(workday, -1);
}

}  // namespace
}  // namespace oxvane::demo
