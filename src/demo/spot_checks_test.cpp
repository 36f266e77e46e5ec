// The spot checks against a scripted API: a workspace that answers as the
// built demo does, changed one answer at a time, gives exactly the problem
// that answer calls for; the calls the checks cannot do without end the run.

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo/record_data.h"
#include "demo/seeder.h"
#include "demo/values.h"
#include "lib/http/http.h"
#include "testing/scripted_api.h"

namespace oxvane::demo {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

struct Counted {
  std::string_view table;
  int64_t rows;
};
// Each table's record count as the built demo has it.
const std::vector<Counted> kCounts = {
    {"clients", 6},       {"people", 6},     {"projects", 6},       {"tasks", 22},
    {"time_entries", 45}, {"invoices", 8},   {"invoice_items", 14}, {"meetings", 18},
    {"wiki_pages", 9},    {"blog_posts", 5}, {"contacts", 8},       {"services", 6},
};

// Doubled braces are fmt's escape for single ones: Rows(5) gives {"pageInfo":{"totalRows":5}}.
std::string Rows(int64_t n) { return fmt::format(R"({{"pageInfo":{{"totalRows":{}}}}})", n); }
// One record is enough, as the total in pageInfo is what a count needs. The "t-" prefix is part of
// the ID that Workspace gives each cached table.
std::string Count(std::string_view table) {
  return "GET /tables/t-" + std::string(table) + "/records?limit=1";
}
// The result starts with "GET ", four characters that callers cut with substr(4) to build a PATCH
// route from the same path.
std::string Read(std::string_view table, std::string_view key) {
  return "GET /tables/t-" + std::string(table) + "/records/" + http::PathEscape(RecId(table, key));
}
std::string Summary() {
  return "GET /scripts/demo/projects/" + http::PathEscape(RecId("projects", "shop")) + "/summary";
}
// The JSON parameter has to be escaped just as the request escapes it, since replies are keyed by
// the whole route text.
const std::string kGrouping = "GET /tables/t-projects/records?group_by=status&summary=" +
                              http::QueryEscape(R"({"budget":"SUM"})");

// A seeder over a scripted API that answers as the built demo does.
struct Workspace {
  // Puts the tables straight into the cache instead of going through RegisterTable, so no table is
  // fetched and the API sees only the calls of the checks. Replies are set after the client has
  // taken the handler, and tests change them later still, so the handler has to read them when a
  // request comes.
  Workspace()
      : http_(HandlerClient(api_.Handler())),
        client_(Context::Background(), "http://demo.internal", "tok", *http_),
        report_([this](std::string_view s) { log_ += s; }),
        seeder_(client_, report_, Clock(*ParseRFC3339("2026-12-14T12:00:00Z"))) {
    for (const Counted& c : kCounts) {
      Table t;
      t.id = "t-" + std::string(c.table);
      t.name = std::string(c.table);
      // Effective names apart from the stored ones, so reads must go by them.
      for (std::string_view col : {"name", "status", "project_count", "logged_hours", "client_name",
                                   "team", "total", "items", "state", "assignee_name"}) {
        // Each table gets the same ten columns, so Key("total") gives "Etotal" for invoices and
        // clients alike. A column that a check looks up and this list lacks would abort the run in
        // Table::Col.
        t.cols[std::string(col)] = json::Object{{"id", "c-" + std::string(col)},
                                                {"name", col},
                                                {"effective_name", "E" + std::string(col)}};
      }
      seeder_.tables().Put(std::move(t));
      api_.replies[Count(c.table)] = {200, Rows(c.rows)};
    }
    seeder_.set_data_source_id("ds");
    auto& r = api_.replies;
    r[Read("clients", "kettle")] = {200, R"({"Eproject_count":1})"};
    r[Read("projects", "shop")] = {200,
                                   R"({"Elogged_hours":73.5,"Eclient_name":"Copper Kettle Coffee",)"
                                   R"("Eteam":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"}]})"};
    // The total is text here and a number in the case "another total", so the check meets both
    // forms.
    r[Read("invoices", "inv-shop-2")] = {200, R"({"Etotal":"5610","Eitems":[{},{}]})"};
    r[Read("tasks", "shop-dev")] = {200, R"({"Estate":"In progress","Eassignee_name":")" +
                                             std::string(PersonNo(2).name) + R"("})"};
    // The ID holds a space, so the record route below matches only when the view ID is escaped in
    // the query.
    r["GET /tables/t-tasks/views"] = {200, R"({"views":[{"id":"v 1","name":"Open tasks"}]})"};
    r["GET /tables/t-tasks/records?limit=1&view=" + http::QueryEscape("v 1")] = {200, Rows(8)};
    // Three groups of two add up to the six projects in kCounts.
    r[kGrouping] = {200, R"({"groupCounts":[{"value":"Active","count":2},)"
                         R"({"value":"Done","count":2},{"value":"Planned","count":2}],)"
                         R"("summary":{"budget":202000}})"};
    r["GET /scripts/demo/hello?name=Seed"] = {200, R"({"message":"Hello Seed!"})"};
    r[Summary()] = {200, R"({"tasks":9,"done":4})"};
    r["GET /scripts/demo/projects/x/summary"] = {401, R"({"error":{"code":"unauthorized"}})"};
    r["PATCH " + Read("tasks", "brand-guide").substr(4)] = {200, "{}"};
    // The patch sends Review, yet this read says Done: replies are fixed and do not follow writes,
    // so the state a server-side hook would leave has to be scripted here.
    r[Read("tasks", "brand-guide")] = {200, R"({"Estatus":"Done"})"};
    r["GET /endpoint-modules/table-summary/t-projects"] = {200, R"({"rows":6})"};
    r["GET /tables/t-clients/records/export"] = {200, "name\nCopper Kettle Coffee\n"};
    r["GET /datasources/ds/export-schema"] = {200, R"({"tables":[]})"};
    r["POST /datasources/ds/sql"] = {200, R"({"rows":[{"n":22}]})"};
  }

  // Runs the checks as their section does, catching an abort.
  Status RunChecks() {
    // Turns an abort into its status, so a test can tell an ended run from one that finished with
    // problems; those stay in report_ and leave the status ok.
    try {
      seeder_.SpotChecks();
    } catch (const AbortError& e) {
      return e.status();
    }
    return Status();
  }

  // Members are built in this order, and it matters: client_ takes *http_, report_ writes to log_,
  // and seeder_ takes client_ and report_. The report's callback also holds this, so a workspace
  // must stay where it was built and not be copied or moved.
  ScriptedApi api_;
  std::shared_ptr<httpclient::Client> http_;
  Client client_;
  std::string log_;
  Report report_;
  Seeder seeder_;
};

class SpotChecksTest : public ::testing::Test, public Workspace {};

TEST_F(SpotChecksTest, TheBuiltWorkspacePassesEveryCheck) {
  {
    Status st = RunChecks();
    ASSERT_TRUE(st.ok()) << st.message() << "\n" << log_;
  }
  EXPECT_THAT(report_.problems(), IsEmpty()) << log_;
  // Counted on the list itself, because the map below would fold two checks of the same name into
  // one.
  EXPECT_EQ(report_.checks().size(), 29u) << log_;
  std::map<std::string, std::string> checks;
  for (const CheckResult& c : report_.checks()) checks[c.name] = c.result;
  EXPECT_EQ(checks["Datensätze time_entries"], "45");
  EXPECT_EQ(checks["Rollup projects.logged_hours"], "73.5 h");
  EXPECT_EQ(checks["Rollup invoices.total"], "5610");
  EXPECT_EQ(checks["Ansicht tasks \"Open tasks\""], "8 von 22");
  EXPECT_EQ(checks["Gruppierung + Summe projects"], "3 Gruppen, Budget 202000");
  EXPECT_EQ(checks["Custom Endpoint Projekt-Zusammenfassung"], "9 Aufgaben, 4 erledigt");
  EXPECT_EQ(checks["Endpoint-Modul table-summary"], R"({"rows":6})");
  EXPECT_EQ(checks["SQL-Terminal"], "[map[n:22]]");
  // The hook check sets the task to review under its effective name, and
  // nothing else is written but the SQL terminal's query.
  EXPECT_EQ(api_.Writes(),
            (std::vector<std::string>{"PATCH " + Read("tasks", "brand-guide").substr(4),
                                      "POST /datasources/ds/sql"}));
  // Compares the whole body, so a stored name in place of the effective one, or a second field,
  // would fail.
  for (const Request& q : api_.seen) {
    if (q.method == "PATCH") {
      EXPECT_EQ(q.body, R"({"Estatus":"Review"})");
    }
  }
}

TEST_F(SpotChecksTest, EachUnmetExpectationIsItsOwnProblem) {
  struct Case {
    const char* name;
    std::string route;
    Reply reply;
    std::string problem;  // empty: none
  };
  // Longer than the problem text keeps: of the 300 characters, 200 come back, followed by " ...".
  const std::string long_body(300, 'x');
  // Each case replaces one reply of the built workspace. The view's total has to lie between 1 and
  // 21, because 22 is the number of tasks, so a view showing 22 has left nothing out. The two
  // cases with an empty problem show answers that are accepted: no view named "Open tasks", and
  // 404 in place of 401 for the anonymous summary.
  const std::vector<Case> cases = {
      {"a table below its minimum",
       Count("clients"),
       {200, Rows(5)},
       "FEHLER: Tabelle clients hat 5 Datensätze, erwartet mindestens 6"},
      {"a rollup sent as text",
       Read("projects", "shop"),
       {200, R"({"Elogged_hours":"73.5","Eclient_name":"Copper Kettle Coffee",)"
             R"("Eteam":[1,2,3,4]})"},
       "ERWARTET: projects/shop.logged_hours > 0, Server: 73.5"},
      {"a link short",
       Read("projects", "shop"),
       {200, R"({"Elogged_hours":1,"Eclient_name":"Copper Kettle Coffee","Eteam":["a","b","c"]})"},
       "ERWARTET: projects/shop.team mit 4 Personen, Server: [a b c]"},
      {"another total",
       Read("invoices", "inv-shop-2"),
       {200, R"({"Etotal":5600,"Eitems":[1,2]})"},
       "ERWARTET: Rollup invoices.total = 5610, Server: 5600"},
      {"a view that filters nothing",
       "GET /tables/t-tasks/records?limit=1&view=" + http::QueryEscape("v 1"),
       {200, Rows(22)},
       "ERWARTET: Ansicht \"Open tasks\" filtert (zwischen 1 und 21), Server: 22"},
      {"no view of that name",
       "GET /tables/t-tasks/views",
       {200, R"({"views":[{"id":"v2","name":"Task board"}]})"},
       ""},
      {"two groups only",
       kGrouping,
       {200, R"({"groupCounts":[1,2],"summary":{"budget":5}})"},
       "ERWARTET: Gruppierung nach status + Summe budget, Server: [1 2] / map[budget:5]"},
      {"a hello that greets someone else",
       "GET /scripts/demo/hello?name=Seed",
       {200, "  Hello you!\n"},
       "FEHLER: GET /scripts/demo/hello -> 200 Hello you!"},
      {"a long failing hello",
       "GET /scripts/demo/hello?name=Seed",
       {500, long_body},
       "FEHLER: GET /scripts/demo/hello -> 500 " + std::string(200, 'x') + " ..."},
      {"a summary that fails",
       Summary(),
       {500, "boom"},
       "FEHLER: Projekt-Zusammenfassung: GET /api/v1" + Summary().substr(4) + " -> HTTP 500: boom"},
      {"a summary with another count",
       Summary(),
       {200, R"({"tasks":8.9,"done":4})"},
       "ERWARTET: Projekt-Zusammenfassung shop mit 9 Aufgaben, Server: map[done:4 tasks:8.9]"},
      {"a summary without a count",
       Summary(),
       {200, R"({"done":4})"},
       "ERWARTET: Projekt-Zusammenfassung shop mit 9 Aufgaben, Server: map[done:4]"},
      {"an anonymous summary that answers",
       "GET /scripts/demo/projects/x/summary",
       {200, "{}"},
       "ERWARTET: Projekt-Zusammenfassung ohne Anmeldung -> 401/404, Server: 200"},
      {"an anonymous summary not found", "GET /scripts/demo/projects/x/summary", {404, "{}"}, ""},
      {"no endpoint module",
       "GET /endpoint-modules/table-summary/t-projects",
       {404, R"({"error":{"code":"endpoint_module_not_found"}})"},
       R"(FEHLER: Endpoint-Modul table-summary -> 404 {"error":{"code":"endpoint_module_not_found"}})"},
      {"an export without the client",
       "GET /tables/t-clients/records/export",
       {200, "name\n"},
       "FEHLER: CSV-Export clients -> 200"},
      {"a schema export that is not JSON",
       "GET /datasources/ds/export-schema",
       {200, "{"},
       "FEHLER: Schema-Export -> 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new workspace per case keeps one case's reply, log and problems out of the next.
    Workspace fresh;
    fresh.api_.replies[c.route] = c.reply;
    {
      Status st = fresh.RunChecks();
      ASSERT_TRUE(st.ok()) << st.message() << "\n" << fresh.log_;
    }
    if (c.problem.empty()) {
      EXPECT_THAT(fresh.report_.problems(), IsEmpty()) << fresh.log_;
    } else {
      // Comparing the whole list also catches a changed answer that sets off a second problem.
      EXPECT_EQ(fresh.report_.problems(), std::vector<std::string>{c.problem}) << fresh.log_;
    }
  }
}

TEST_F(SpotChecksTest, ATableBelowItsMinimumStillGetsItsLine) {
  // Zero is a count like any other, so it gives a problem and the run goes on; a reply without
  // totalRows would end it.
  api_.replies[Count("blog_posts")] = {200, Rows(0)};
  {
    Status st = RunChecks();
    ASSERT_TRUE(st.ok()) << st.message() << "\n" << log_;
  }
  EXPECT_THAT(log_, HasSubstr("  prüfen           Datensätze blog_posts                        "
                              "FEHLER: 0 statt mindestens 5\n"));
}

TEST_F(SpotChecksTest, WithoutTheViewTheRestIsCheckedAndNothingNamesIt) {
  // A null list passes as no views, while an object in the same place ends the run, as the next
  // test shows.
  api_.replies["GET /tables/t-tasks/views"] = {200, R"({"views":null})"};
  {
    Status st = RunChecks();
    ASSERT_TRUE(st.ok()) << st.message() << "\n" << log_;
  }
  EXPECT_THAT(log_, Not(HasSubstr("Open tasks")));
  // One fewer than the 29 of the full workspace, as the view's check is left out.
  EXPECT_EQ(report_.checks().size(), 28u);
}

TEST_F(SpotChecksTest, CallsTheChecksCannotDoWithoutEndTheRun) {
  struct Case {
    const char* name;
    std::string route;
    Reply reply;
    std::string error;
  };
  // The line between a problem and an abort can run through a single route: a summary answering
  // 500 is only reported, but one answering 200 with the body "nine" ends the run, because it is
  // not JSON.
  const std::vector<Case> cases = {
      {"a count",
       Count("meetings"),
       {500, "down"},
       "GET /api/v1/tables/t-meetings/records?limit=1 -> HTTP 500: down"},
      {"a count without its total", Count("meetings"), {200, "{}"}, "pageInfo.totalRows"},
      {"a record read", Read("clients", "kettle"), {404, "gone"}, "-> HTTP 404: gone"},
      {"the view list", "GET /tables/t-tasks/views", {200, R"({"views":{}})"}, "is not a list"},
      {"the grouping query", kGrouping, {400, "bad"}, "-> HTTP 400: bad"},
      {"a summary that is not JSON", Summary(), {200, "nine"}, "response is not valid JSON"},
      {"the hook check's write",
       "PATCH " + Read("tasks", "brand-guide").substr(4),
       {403, "no"},
       "-> HTTP 403: no"},
      {"the SQL terminal",
       "POST /datasources/ds/sql",
       {400, "syntax"},
       "POST /api/v1/datasources/ds/sql -> HTTP 400: syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace fresh;
    fresh.api_.replies[c.route] = c.reply;
    Status st = fresh.RunChecks();
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.message(), HasSubstr(c.error));
  }
  // A table missing from the cache ends the step before anything is read.
  Workspace fresh;
  // tables() returns a reference, so this empties the seeder's own cache. The lookup of "clients"
  // then aborts in TableCache::Get before a request goes out.
  fresh.seeder_.tables() = TableCache();
  Status st = fresh.RunChecks();
  EXPECT_EQ(st.message(), "unknown table \"clients\"");
  EXPECT_THAT(fresh.api_.seen, IsEmpty());
}

}  // namespace
}  // namespace oxvane::demo
