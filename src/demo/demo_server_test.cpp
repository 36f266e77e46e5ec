// The demo sections against the whole server in process: the composition
// root's handler over a fresh metadata file, driven through HandlerClient as
// the installer drives it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "demo/names.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "testing/demo_instance.h"

namespace oxvane::demo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the schema sections on the fresh instance that the base fixture sets up for each test.
// Several runs within one test share that instance, which is what lets them check repeat runs and
// repairs.
class DemoServerTest : public DemoInstanceTest {
 protected:
  // The instant is fixed, so the run day is 2026-12-14 in each run and no difference between two
  // runs can come from the date.
  Options RunOptions(std::string* log) const {
    return OptionsAt(*ParseRFC3339("2026-12-14T10:00:00Z"), log);
  }

  // The sections this module builds so far.
  RunResult RunSchema(std::string* log) const {
    // Runs the sections from the first through "Tabellen"; the name must match the section's
    // heading exactly, or SectionsThrough would return all of them.
    return RunSections(ctx_, RunOptions(log), SectionsThrough("Tabellen"));
  }
};

// The first run is checked by its counts and log lines, the second by the absence of changes, and
// then the stored data is read back through the API, so that a report that claims too much would
// show.
TEST_F(DemoServerTest, FirstRunCreatesTheSchemaAndASecondRunChangesNothing) {
  std::string first_log;
  RunResult first = RunSchema(&first_log);
  ASSERT_TRUE(first.status.ok()) << first.status.message() << "\n" << first_log;
  EXPECT_TRUE(first.report.problems().empty()) << first_log;
  const auto& counts = first.report.counts();
  EXPECT_EQ(counts.at("Datenquelle").created, 1);
  EXPECT_EQ(counts.at("Tabelle").created, 10);
  EXPECT_EQ(counts.at("CSV-Import").created, 1);
  EXPECT_EQ(counts.at("SQL-Import").created, 1);
  // 13 foreign keys, 2 auto-numbers, 6 attachments, 1 links, 8 lookups,
  // 5 rollups, 3 child records, 4 formulas.
  EXPECT_EQ(counts.at("Spalte").created, 42);
  // Only the sum is fixed: a display column may already be right when the seeder looks at it, and
  // then counts as unchanged.
  EXPECT_EQ(counts.at("Anzeigefeld").created + counts.at("Anzeigefeld").unchanged, 12);
  EXPECT_EQ(counts.at("Anzeigename").created, 1);
  // As with the display columns, the split between created and updated is left open; only the
  // total of 42 has to hold.
  EXPECT_EQ(counts.at("Format").created + counts.at("Format").updated, 42);
  EXPECT_EQ(counts.at("Spaltenfolge").updated, 2);
  // The log is compared with its padding: the kind fills 16 characters and the action 12, each
  // followed by a space. A change of the report's layout therefore breaks these lines.
  EXPECT_THAT(first_log, HasSubstr("\n== Datenquelle\n  Datenquelle      angelegt     Demo\n"));
  EXPECT_THAT(first_log, HasSubstr("  CSV-Import       angelegt     contacts (8 Zeilen)\n"));
  EXPECT_THAT(first_log, HasSubstr("  SQL-Import       angelegt     services (6 Zeilen)\n"));

  std::string second_log;
  RunResult second = RunSchema(&second_log);
  ASSERT_TRUE(second.status.ok()) << second.status.message() << "\n" << second_log;
  // Nothing may be created on an instance that already has the schema; the log and the counts of
  // updates are checked separately below.
  EXPECT_EQ(second.report.Created(), 0);
  EXPECT_TRUE(second.report.problems().empty()) << second_log;
  EXPECT_THAT(LinesWith(second_log, kCreated), ::testing::IsEmpty());
  EXPECT_THAT(LinesWith(second_log, kUpdated), ::testing::IsEmpty());
  // Going through the kinds one by one names the offending kind in the failure message.
  for (const auto& [kind, c] : second.report.counts()) {
    EXPECT_EQ(c.updated, 0) << kind;
  }
  // The totals equal those of the first run, so the second run did look at the same columns and
  // formats and did not just skip them.
  EXPECT_EQ(second.report.counts().at("Spalte").unchanged, 42);
  EXPECT_EQ(second.report.counts().at("Format").unchanged, 42);
  EXPECT_EQ(second.report.counts().at("Feldtyp").unchanged, 8);

  // What the server now holds, read back outside the seeder.
  std::map<std::string, std::string> ids = TableIds();
  json::Value tasks = Api("GET", "/tables/" + ids["tasks"]);
  std::vector<std::string> order;
  for (const json::Value& c : tasks.at("columns").as_array()) order.push_back(Str(c, "name"));
  // display_position order, as the table answer lists its columns.
  std::vector<std::string> head(order.begin(), order.begin() + std::min<size_t>(order.size(), 10));
  EXPECT_EQ(head, (std::vector<std::string>{"title", "status", "priority", "project_id",
                                            "project_name", "assignee_id", "start_date", "due_date",
                                            "progress", "state"}));
  json::Value services = Api("GET", "/tables/" + ids["services"] + "/records");
  // The total comes from the page information, so it does not depend on how many records one page
  // holds; on a mismatch the whole answer is printed.
  EXPECT_EQ(services.at("pageInfo").at("totalRows").to_number<int64_t>(), 6)
      << json::Write(services);
  json::Value contacts = Api("GET", "/tables/" + ids["contacts"] + "/records?limit=100");
  EXPECT_EQ(contacts.at("pageInfo").at("totalRows").to_number<int64_t>(), 8);
  // The imported contacts: their firms are the clients' names, five of eight
  // take the newsletter, and one name is not ASCII.
  std::map<std::string, int> per_firm;
  int newsletter = 0;
  bool non_ascii = false;
  for (const json::Value& c : contacts.at("records").as_array()) {
    ++per_firm[Str(c, "company")];
    if (SameValue(true, c.at("newsletter"))) ++newsletter;
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
    // negative there and never reach 0x80.
    for (char ch : Str(c, "name")) non_ascii = non_ascii || static_cast<unsigned char>(ch) >= 0x80;
  }
  std::map<std::string, int> firms;
  for (const ClientFirm& f : kClientFirms) firms[std::string(f.name)] = 0;
  for (const auto& [firm, n] : per_firm) {
    // A contact whose company is not among the client firms would fail here by name; the reverse
    // is not required, so a firm may have no contact.
    EXPECT_TRUE(firms.count(firm)) << firm;
  }
  // The eight contacts spread over six different companies, so some companies occur more than
  // once.
  EXPECT_EQ(per_firm.size(), 6u);
  EXPECT_EQ(newsletter, 5);
  EXPECT_TRUE(non_ascii);
  // The imported services with their rates.
  std::map<std::string, double> rates;
  for (const json::Value& r : services.at("records").as_array()) {
    const json::Value& rate = r.at("hourly_rate");
    // The rate is accepted as a JSON string or as a number, so the test does not depend on how the
    // server writes decimals.
    rates[Str(r, "id")] =
        rate.is_string() ? std::stod(std::string(rate.get_string())) : rate.to_number<double>();
  }
  // The doubles are compared exactly, which works because whole numbers of this size have an exact
  // binary form. The map also fixes the set of ids: a missing or extra service fails.
  EXPECT_EQ(rates, (std::map<std::string, double>{{"svc-be", 100},
                                                  {"svc-cs", 75},
                                                  {"svc-fe", 95},
                                                  {"svc-pm", 80},
                                                  {"svc-ui", 85},
                                                  {"svc-ux", 90}}));
}

// Changes several definitions by hand, runs the seeder again and expects the repairable ones to be
// set back, while the one that cannot be changed through the API is reported as a problem without
// ending the run.
TEST_F(DemoServerTest, HandEditsAreSetBackOrReported) {
  std::string log;
  ASSERT_TRUE(RunSchema(&log).status.ok()) << log;

  std::map<std::string, std::string> ids = TableIds();
  auto column_id = [&](const std::string& table, std::string_view name) {
    return ColumnId(ids[table], name);
  };
  // body is taken by value, so the pointer handed on refers to a copy that lives until the request
  // is done.
  auto put = [&](const std::string& route, json::Value body) { Api("PUT", route, &body); };
  // A defined column's type, a formula, a label format's colours and the
  // contacts' imported type, changed by hand.
  put("/tables/" + ids["people"] + "/columns/" + column_id("people", "skills") + "/ui-type",
      json::Object{{"ui_type", "long_text"}});
  // The replacement is a valid formula, so the server accepts it and only the comparison with the
  // demo's definition can reveal the change.
  put("/tables/" + ids["tasks"] + "/columns/" + column_id("tasks", "state") + "/formula",
      json::Object{{"expression", "title"}});
  // One colour and a one-entry order replace the label settings, so the seeder has to compare the
  // configuration and not just the format's name.
  put("/tables/" + ids["projects"] + "/columns/" + column_id("projects", "status") + "/format",
      json::Object{{"display_format", "label"},
                   {"format_config", json::Object{{"colors", json::Object{{"Planned", "red"}}},
                                                  {"order", json::Array{"Planned"}}}}});
  put("/tables/" + ids["contacts"] + "/columns/" + column_id("contacts", "company") + "/ui-type",
      json::Object{{"ui_type", "long_text"}});
  // A plain column where the demo wants an attachment column.
  Api("DELETE", "/tables/" + ids["blog_posts"] + "/columns/" + column_id("blog_posts", "cover"));
  // The new column has the old name but another kind, so a lookup by name finds it and only a
  // check of its kind shows the difference.
  json::Value plain = json::Object{{"name", "cover"}, {"ui_type", "text"}};
  Api("POST", "/tables/" + ids["blog_posts"] + "/columns", &plain);

  std::string again;
  RunResult r = RunSchema(&again);
  ASSERT_TRUE(r.status.ok()) << r.status.message() << "\n" << again;
  // The brackets name the property that was set back; the formula's line below has no such
  // addition.
  EXPECT_THAT(again, HasSubstr("  Spalte           aktualisiert people.skills [ui_type]\n"));
  EXPECT_THAT(again, HasSubstr("  Spalte           aktualisiert tasks.state\n"));
  EXPECT_THAT(again, HasSubstr("  Format           aktualisiert projects.status (label)\n"));
  EXPECT_THAT(again, HasSubstr("  Feldtyp          aktualisiert contacts.company = text\n"));
  // The whole list is compared, so the run may report this problem and no other.
  EXPECT_EQ(
      r.report.problems(),
      (std::vector<std::string>{
          "ERWARTET: Spalte blog_posts.cover weicht ab und lässt sich per API nicht ändern"}));
  // The column exists under its name, so the seeder must not add a second one beside it.
  EXPECT_EQ(r.report.Created(), 0);
  // A normal report line for this column would end right after its name. The problem text goes on
  // after it, so this checks that no such line was printed as well.
  EXPECT_THAT(again, Not(HasSubstr("blog_posts.cover\n")));

  // Set back, so a third run has nothing to do but the plain column.
  std::string third;
  RunResult r3 = RunSchema(&third);
  ASSERT_TRUE(r3.status.ok());
  // Only updates are ruled out here; the plain column still differs, so the list of problems is
  // not expected to be empty.
  EXPECT_THAT(LinesWith(third, kUpdated), ::testing::IsEmpty());
}

// Separates two kinds of change by hand: computed columns and a display name go back to the demo's
// definition, while the order a user gave to the columns the demo does not name is left alone.
TEST_F(DemoServerTest, ComputedDefinitionsAreRepairedAndAUsersArrangementKept) {
  std::string log;
  ASSERT_TRUE(RunSchema(&log).status.ok()) << log;
  std::map<std::string, std::string> ids = TableIds();
  auto col = [&](const std::string& table, std::string_view name) {
    return ColumnId(ids[table], name);
  };
  auto put = [&](const std::string& route, json::Value body) { Api("PUT", route, &body); };
  const std::string projects = "/tables/" + ids["projects"];
  // A lookup pointed at another target column, a rollup with another
  // aggregate, a child-records list in another order, a display name replaced.
  put(projects + "/columns/" + col("projects", "client_name") + "/lookup",
      json::Object{{"fk_column_id", col("projects", "client_id")},
                   {"target_column_id", col("clients", "email")}});
  // The child and target columns are passed by id and only the aggregate is picked as the change,
  // so the repair depends on the aggregate being compared.
  put(projects + "/columns/" + col("projects", "open_estimate") + "/rollup",
      json::Object{{"child_fk_column_id", col("tasks", "project_id")},
                   {"target_column_id", col("tasks", "estimate_hours")},
                   {"aggregate_fn", "MAX"}});
  // The order of column_ids is part of the definition: a list in another order has to be noticed
  // and repaired.
  put("/tables/" + ids["invoices"] + "/columns/" + col("invoices", "items") + "/child-records",
      json::Object{
          {"child_fk_column_id", col("invoice_items", "invoice_id")},
          {"column_ids",
           json::Array{col("invoice_items", "amount"), col("invoice_items", "description"),
                       col("invoice_items", "quantity"), col("invoice_items", "unit_price")}}});
  put(projects + "/columns/" + col("projects", "client_name") + "/display-name",
      json::Object{{"display_name", "Kunde"}});
  // The named columns first, the rest in the user's own order.
  json::Value table = Api("GET", projects);
  // These are the columns whose leading positions the demo fixes. They are sent first and in this
  // order, so the arrangement meets the demo's wish and only the remainder is the user's.
  std::vector<std::string> named = {"name",   "client_id",  "client_name", "status",
                                    "budget", "start_date", "end_date",    "team"};
  json::Array order;
  for (const std::string& n : named) order.emplace_back(col("projects", n));
  std::vector<std::string> rest;
  for (const json::Value& c : table.at("columns").as_array()) {
    if (std::find(named.begin(), named.end(), Str(c, "name")) == named.end()) {
      rest.push_back(Str(c, "id"));
    }
  }
  // With three or more remaining columns, reversing them gives a clearly different order, so the
  // final comparison cannot pass by accident.
  ASSERT_GT(rest.size(), 2u);
  // The remaining ids are added in reverse: a, b, c in the table's answer become c, b, a in the
  // request.
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) order.emplace_back(*it);
  put(projects + "/column-order", json::Object{{"column_ids", order}});

  std::string again;
  RunResult r = RunSchema(&again);
  ASSERT_TRUE(r.status.ok()) << r.status.message() << "\n" << again;
  EXPECT_TRUE(r.report.problems().empty()) << again;
  // The replaced display name is reported as created, not as updated, and the column order as
  // unchanged although its tail was reversed.
  for (std::string_view line : {"  Spalte           aktualisiert projects.client_name\n",
                                "  Spalte           aktualisiert projects.open_estimate\n",
                                "  Spalte           aktualisiert invoices.items\n",
                                "  Anzeigename      angelegt     projects.client_name = Client\n",
                                "  Spaltenfolge     unverändert  projects\n"}) {
    EXPECT_THAT(again, HasSubstr(std::string(line)));
  }
  json::Value after = Api("GET", projects);
  std::vector<std::string> tail;
  for (const json::Value& c : after.at("columns").as_array()) {
    if (std::find(named.begin(), named.end(), Str(c, "name")) == named.end()) {
      tail.push_back(Str(c, "id"));
    }
  }
  // The tail read back must be the reversed one, which shows that the run did not write its own
  // order over it.
  EXPECT_EQ(tail, std::vector<std::string>(rest.rbegin(), rest.rend()));
}

// Deletes one column of a complete schema and expects the next run to add that column and nothing
// else.
TEST_F(DemoServerTest, MissingDefinedColumnIsAddedAgain) {
  std::string log;
  ASSERT_TRUE(RunSchema(&log).status.ok()) << log;
  // The id is copied out of the temporary map, so it stays valid for both requests below.
  std::string meetings = TableIds()["meetings"];
  Api("DELETE", "/tables/" + meetings + "/columns/" + ColumnId(meetings, "location"));
  std::string again;
  RunResult r = RunSchema(&again);
  ASSERT_TRUE(r.status.ok()) << again;
  EXPECT_THAT(again, HasSubstr("  Spalte           angelegt     meetings.location\n"));
  // A total of 1 over all kinds rules out that the table or other parts were built again along
  // with the column.
  EXPECT_EQ(r.report.Created(), 1);
}

// Removing the source through the API leaves its file on disk, so creating it again meets a
// conflict. The run must stop there and not go on to the tables.
TEST_F(DemoServerTest, ADeletedDemoSourceWhoseFileRemainsAbortsTheFirstSection) {
  std::string log;
  ASSERT_TRUE(RunSchema(&log).status.ok()) << log;
  Api("DELETE", "/datasources/" + DemoSourceId());
  // A precondition of the test: without the remaining file there would be no conflict to provoke.
  ASSERT_TRUE(std::filesystem::exists(sqlite_dir_ + "/oxvane-demo.db"));
  std::string again;
  RunResult r = RunSchema(&again);
  // The abort comes back as the run's status and is not thrown to the caller; its kind marks it as
  // an API answer of 400 or more, not a transport failure.
  EXPECT_TRUE(r.status.Is(kErrApiCall));
  EXPECT_THAT(r.status.message(), HasSubstr("POST /api/v1/datasources/sqlite -> HTTP 409: "));
  // The heading of the tables section is missing from the log, so that section was not even
  // started.
  EXPECT_THAT(again, Not(HasSubstr("== Tabellen")));
}

}  // namespace
}  // namespace oxvane::demo
