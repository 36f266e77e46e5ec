// The automation and access sections on a fresh instance built by the
// composition root, over the demo's tables and records: what a first run
// stores, that the scripts behave as the endpoints and the hook promise when
// our engine runs them, that the snippets and the invoice template give the
// right results, that a second run changes nothing and that hand edits are
// set back.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo/names.h"
#include "demo/values.h"
#include "documents/renderer.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"
#include "testing/demo_instance.h"
#include "testing/pdf_text.h"

namespace oxvane::demo {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Given to each run as its day. It is fixed, so a second run within a test works from the same day
// as the first and cannot find differences that come from the clock alone.
const SystemTime kAutomationRunDay = *ParseRFC3339("2026-12-14T09:00:00Z");

// The levels the demo's groups are meant to have, by group and table.
const std::map<std::string, std::map<std::string, std::string>>& WantedLevels() {
  // Compared for equality with what the server lists, so "none" and a missing table differ:
  // Project team must have a stored entry "none" for invoices, while Finance must have no entry
  // for tasks at all. The sizes 12, 7 and 4 return in the report's lines.
  static const std::map<std::string, std::map<std::string, std::string>> kLevels = {
      {"Project team",
       {{"projects", "write"},
        {"tasks", "write"},
        {"time_entries", "write"},
        {"meetings", "write"},
        {"wiki_pages", "write"},
        {"clients", "read"},
        {"people", "read"},
        {"contacts", "read"},
        {"services", "read"},
        {"blog_posts", "read"},
        {"invoices", "none"},
        {"invoice_items", "none"}}},
      {"Finance",
       {{"invoices", "write"},
        {"invoice_items", "write"},
        {"clients", "read"},
        {"projects", "read"},
        {"time_entries", "read"},
        {"people", "read"},
        {"services", "read"}}},
      {"Marketing",
       {{"blog_posts", "write"},
        {"contacts", "write"},
        {"clients", "read"},
        {"wiki_pages", "read"}}},
  };
  return kLevels;
}

// Each test starts on an instance where one demo run has already succeeded. The fixture keeps that
// run's log and counts and the IDs it created. The helpers read through the HTTP API and turn
// missing things into empty values, so that a failed lookup shows up as a failed comparison in the
// test.
class AccessAutomationRunTest : public DemoInstanceTest {
 protected:
  // The sections the two under test rely on: the data source, the tables and
  // the records; the media and views add nothing they read.
  RunResult RunDemo(std::string* log) {
    std::vector<Section> picked;
    for (Section& s : DemoSections()) {
      // Sections are left out by heading, so a section added to the demo runs here as well unless
      // it is named in this line.
      if (s.heading == "Medien" || s.heading == "Ansichten" || s.heading == "Stichproben") continue;
      picked.push_back(std::move(s));
    }
    return RunSections(ctx_, OptionsAt(kAutomationRunDay, log), picked);
  }

  void SetUp() override {
    DemoInstanceTest::SetUp();
    // A fatal assertion ends only the function it stands in. Without this check the demo would run
    // on an instance the base class failed to build.
    if (HasFatalFailure()) return;
    std::string log;
    RunResult first = RunDemo(&log);
    // The log goes into the failure message because first_log_ is filled only after both checks
    // have passed.
    ASSERT_TRUE(first.status.ok()) << first.status.message() << "\n" << log;
    ASSERT_THAT(first.report.problems(), IsEmpty()) << log;
    first_log_ = log;
    first_counts_ = first.report.counts();
    // Looked up after the run, since the run is what creates the data source and its tables.
    ds_ = DemoSourceId();
    tables_ = TableIds();
  }

  // An unknown name gives an empty ID instead of an exception. Two unknown names therefore compare
  // equal, so tests should use names the demo really creates.
  std::string TableId(const std::string& name) const {
    auto it = tables_.find(name);
    return it == tables_.end() ? "" : it->second;
  }
  // RecId derives the record's ID from the table and the demo's own key, such as "projects" and
  // "shop". The ID is escaped because it becomes a part of the path.
  std::string RecordRoute(const std::string& table, std::string_view key) const {
    return fmt::format("/tables/{}/records/{}", TableId(table),
                       http::PathEscape(RecId(table, key)));
  }
  // An answer that is not an object becomes an empty object, so callers that rely on the record
  // check a field or empty() first.
  json::Object Record(const std::string& table, std::string_view key) {
    json::Value v = ApiClient().Get(RecordRoute(table, key));
    return v.is_object() ? v.get_object() : json::Object{};
  }
  // Reads a single page. The sums and counts built on it are complete only while a table holds at
  // most 1000 records.
  std::vector<json::Object> AllRecords(const std::string& table) {
    return ApiClient().ListOf(fmt::format("/tables/{}/records?limit=1000", TableId(table)),
                              "records");
  }
  // Returns a copy, because `found` points into `list`, which ends with this function. No match
  // gives an empty object.
  json::Object Listed(std::string_view route, std::string_view key, std::string_view field,
                      std::string_view value) {
    const std::vector<json::Object> list = ApiClient().ListOf(route, key);
    const json::Object* found = FindByField(list, field, value);
    return found != nullptr ? *found : json::Object{};
  }
  std::string GroupId(std::string_view name) {
    return Str(Listed("/groups", "groups", "name", name), "id");
  }
  // A group's levels by table name.
  std::map<std::string, std::string> Levels(std::string_view group) {
    // The server lists levels by table ID; they are collected by ID first and then given names
    // through `tables_`.
    std::map<std::string, std::string> by_id;
    for (const json::Object& p :
         ApiClient().ListOf("/groups/" + GroupId(group) + "/table-permissions", "permissions")) {
      by_id[Str(p, "meta_table_id")] = Str(p, "permission");
    }
    std::map<std::string, std::string> out;
    // Tables without an entry are left out rather than shown as "none", which lets the result be
    // compared directly with WantedLevels.
    for (const auto& [name, id] : tables_) {
      if (auto it = by_id.find(id); it != by_id.end()) out[name] = it->second;
    }
    return out;
  }
  // Text that is not JSON becomes a null value, so the comparison that follows fails and can print
  // the raw text.
  json::Value Body(const std::string& text) {
    Result<json::Value> v = json::Parse(text);
    return v.ok() ? *v : json::Value();
  }
  // Polls a task until its status is `want`, for at most `limit`.
  bool AwaitStatus(std::string_view key, std::string_view want,
                   std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    // Polling is needed because the script bound to an event may finish after the request that
    // fired it has been answered.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Str(Record("tasks", key), "status") == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A last look after the deadline: a change made during the final 50 ms sleep still counts.
    return Str(Record("tasks", key), "status") == want;
  }
  // Statements of the SQL terminal on the demo data source: the answer's rows.
  json::Array Sql(std::string_view sql) {
    json::Value answer =
        ApiClient().Call("POST", "/datasources/" + ds_ + "/sql", json::Object{{"sql", sql}});
    // An answer without a "rows" array gives an empty array, so a caller that needs rows has to
    // check their number.
    const json::Value* rows = Member(answer, "rows");
    return rows != nullptr && rows->is_array() ? rows->get_array() : json::Array{};
  }

  std::string first_log_;
  std::map<std::string, KindCounts> first_counts_;
  std::string ds_;
  std::map<std::string, std::string> tables_;
};

// Checks the first run's report, then the objects as the server lists them, then a second run that
// may only report "unchanged". The list sizes come last, because a report could say "unchanged"
// while an object is stored twice.
TEST_F(AccessAutomationRunTest, FirstRunStoresEveryObjectAndASecondRunChangesNothing) {
  const std::map<std::string, int> created = {
      {"Gruppe", 3}, {"Skript", 3},      {"Endpunkt", 2},
      {"Hook", 2},   {"SQL-Snippet", 2}, {"Dokumentvorlage", 1},
  };
  for (const auto& [kind, n] : created) {
    // Must be an ASSERT: at() below throws for a kind the report does not have.
    ASSERT_TRUE(first_counts_.count(kind)) << kind;
    EXPECT_EQ(first_counts_.at(kind).created, n) << kind;
  }
  // The levels of a new group are reported as an update of that group and not as a creation, once
  // for each of the three groups. That is why this kind is missing from `created`.
  EXPECT_EQ(first_counts_.at("Gruppenrechte").updated, 3);
  // Where a heading is joined to a line, that line must be the first of its section. The other
  // lines are searched one by one, so their order is not checked.
  for (std::string_view line : {
           "\n== Automatisierung\n" + ReportLine("Skript", kCreated, "Hello endpoint"),
           ReportLine("Endpunkt", kCreated, "GET /api/v1/scripts/demo/hello"),
           ReportLine("Endpunkt", kCreated, "GET /api/v1/scripts/demo/projects/:id/summary"),
           ReportLine("Hook", kCreated, "record.created auf tasks"),
           ReportLine("Hook", kCreated, "record.updated auf tasks"),
           ReportLine("SQL-Snippet", kCreated, "Overdue invoices"),
           ReportLine("Dokumentvorlage", kCreated, "Invoice"),
           "\n== Zugriff\n" + ReportLine("Gruppe", kCreated, "Finance"),
           ReportLine("Gruppenrechte", kUpdated,
                      "Finance (7 Tabellen) [clients, invoice_items, invoices, people, projects, "
                      "services, time_entries]"),
           ReportLine("Gruppenrechte", kUpdated,
                      "Marketing (4 Tabellen) [blog_posts, clients, contacts, wiki_pages]"),
           ReportLine("Gruppenrechte", kUpdated,
                      "Project team (12 Tabellen) [blog_posts, clients, contacts, invoice_items, "
                      "invoices, meetings, people, projects, services, tasks, time_entries, "
                      "wiki_pages]"),
       }) {
    EXPECT_THAT(first_log_, HasSubstr(std::string(line)));
  }

  // Groups and their levels, as the server holds them.
  for (const auto& [group, levels] : WantedLevels()) {
    EXPECT_EQ(Levels(group), levels) << group;
  }
  // Scripts, enabled; endpoints bound to their scripts with their modes.
  std::map<std::string, std::string> script_ids;
  for (const json::Object& s : ApiClient().ListOf("/scripts-admin", "scripts")) {
    script_ids[Str(s, "name")] = Str(s, "id");
    EXPECT_TRUE(SameValue(true, s.at("enabled"))) << Str(s, "name");
  }
  // The lookups below use operator[], which would quietly add an empty ID for a missing script;
  // this stops the test before that.
  ASSERT_EQ(script_ids.size(), 3u);
  std::map<std::string, std::vector<std::string>> endpoints;
  for (const json::Object& e : ApiClient().ListOf("/scripts-admin/endpoints", "endpoints")) {
    endpoints[Str(e, "method") + " " + Str(e, "path_pattern")] = {Str(e, "script_id"),
                                                                  Str(e, "auth_mode")};
  }
  // The whole map is compared, so an extra endpoint fails as well. The stored pattern is
  // "/demo/hello", while the report shows the full path "/api/v1/scripts/demo/hello".
  EXPECT_EQ(
      endpoints,
      (std::map<std::string, std::vector<std::string>>{
          {"GET /demo/hello", {script_ids["Hello endpoint"], "public"}},
          {"GET /demo/projects/:id/summary", {script_ids["Project summary"], "authenticated"}}}));
  // A set ignores the order of the list but also folds equal bindings into one. A doubled binding
  // shows only in the count of hooks at the end of the test.
  std::set<std::vector<std::string>> hooks;
  for (const json::Object& h : ApiClient().ListOf("/scripts-admin/hooks", "hooks")) {
    hooks.insert({Str(h, "event_name"), Str(h, "meta_table_id"), Str(h, "script_id"),
                  PlainText(h.at("position"))});
  }
  const std::string complete = script_ids["Auto-complete tasks"];
  EXPECT_EQ(hooks, (std::set<std::vector<std::string>>{
                       {"record.created", TableId("tasks"), complete, "0"},
                       {"record.updated", TableId("tasks"), complete, "0"}}));
  // The summary names this instance's tables, not the placeholders.
  const json::Object summary = Listed("/scripts-admin", "scripts", "name", "Project summary");
  // The quotes belong to the expected text: the ID must stand in the code as a string literal of
  // its own.
  EXPECT_THAT(Str(summary, "code"), HasSubstr("\"" + TableId("projects") + "\""));
  EXPECT_THAT(Str(summary, "code"), HasSubstr("\"" + TableId("tasks") + "\""));
  EXPECT_THAT(Str(summary, "code"), Not(HasSubstr("{{")));
  std::set<std::string> snippets;
  for (const json::Object& s :
       ApiClient().ListOf("/datasources/" + ds_ + "/sql-snippets", "snippets")) {
    snippets.insert(Str(s, "name"));
  }
  EXPECT_EQ(snippets, (std::set<std::string>{"Hours per person", "Overdue invoices"}));
  const json::Object listed = Listed("/document-templates-admin", "templates", "name", "Invoice");
  EXPECT_EQ(Str(listed, "table_id"), TableId("invoices"));
  EXPECT_TRUE(SameValue(false, listed.at("is_public")));

  std::string log;
  // Runs the same sections on the same instance and day, so whatever it creates or updates is
  // something the first run left different from what the demo wants.
  RunResult second = RunDemo(&log);
  ASSERT_TRUE(second.status.ok()) << second.status.message() << "\n" << log;
  EXPECT_EQ(second.report.Created(), 0);
  EXPECT_THAT(second.report.problems(), IsEmpty());
  // Covers all kinds in the report, the data source, tables and records included, not just those
  // of the two sections under test.
  for (const auto& [kind, n] : second.report.counts()) {
    EXPECT_EQ(n.created, 0) << kind;
    EXPECT_EQ(n.updated, 0) << kind;
  }
  // What was created before must now be found again in the same number; zero creations alone would
  // also fit a run that skipped these objects.
  for (const auto& [kind, n] : created) EXPECT_EQ(second.report.counts().at(kind).unchanged, n);
  EXPECT_EQ(second.report.counts().at("Gruppenrechte").unchanged, 3);
  EXPECT_THAT(log,
              HasSubstr(ReportLine("Gruppenrechte", kUnchanged, "Project team (12 Tabellen)")));
  // Searches the whole log for the two words, which also catches a line that the counts do not
  // include.
  EXPECT_THAT(log, Not(HasSubstr(std::string(kCreated))));
  EXPECT_THAT(log, Not(HasSubstr(std::string(kUpdated))));
  // Nothing was stored twice.
  EXPECT_EQ(ApiClient().ListOf("/groups", "groups").size(), 3u);
  EXPECT_EQ(ApiClient().ListOf("/scripts-admin", "scripts").size(), 3u);
  EXPECT_EQ(ApiClient().ListOf("/scripts-admin/hooks", "hooks").size(), 2u);
  EXPECT_EQ(ApiClient().ListOf("/document-templates-admin", "templates").size(), 1u);
}

TEST_F(AccessAutomationRunTest, TheHelloEndpointAnswersAnyoneByName) {
  struct Case {
    std::string query;
    std::string message;
  };
  const std::string fallback = "Hello from " + std::string(kAgencyName) + "!";
  // The second query holds "ö" as its UTF-8 bytes %C3%B6 and a space as %20, so the script must
  // receive the name decoded. An empty name has to give the same greeting as no name.
  for (const Case& c : std::vector<Case>{
           {"?name=Seed", "Hello Seed!"},
           {"?name=J%C3%B6rg%20Albrecht", "Hello Jörg Albrecht!"},
           {"", fallback},
           {"?name=", fallback},
       }) {
    // Sent without credentials: the endpoint's mode is "public", so anything but 200 here means
    // that the mode or the binding is wrong.
    RawAnswer got = ApiClient().RawNoAuth("GET", "/scripts/demo/hello" + c.query);
    EXPECT_EQ(got.status, 200) << c.query << ": " << got.body;
    // Compares parsed values, so the order of the fields does not matter, while a missing or
    // additional field fails.
    EXPECT_EQ(
        Body(got.body),
        (json::Value(json::Object{{"message", c.message}, {"served_by", "Oxvane script engine"}})))
        << c.query << ": " << got.body;
  }
}

TEST_F(AccessAutomationRunTest, TheProjectSummaryCountsTheProjectsTasksForSignedInCallers) {
  // What the summary should say, from the records themselves.
  for (std::string_view key : {"shop", "brand"}) {
    // The expected numbers are counted from the records the API returns, so they follow the demo's
    // data when it changes.
    const json::Object project = Record("projects", key);
    const std::string id = Str(project, "id");
    int tasks = 0, done = 0;
    for (const json::Object& t : AllRecords("tasks")) {
      if (Str(t, "project_id") != id) continue;
      ++tasks;
      if (Str(t, "status") == "Done") ++done;
    }
    // Without tasks the summary would be all zeros, and a script that finds nothing would pass.
    ASSERT_GT(tasks, 0) << key;
    json::Value got =
        ApiClient().Get("/scripts/demo/projects/" + http::PathEscape(id) + "/summary");
    // Every status except "Done" counts as open, "Review" included, since `open` is the difference
    // of the other two numbers.
    EXPECT_EQ(got, (json::Value(json::Object{{"project", Str(project, "name")},
                                             {"status", Str(project, "status")},
                                             {"tasks", tasks},
                                             {"done", done},
                                             {"open", tasks - done}})))
        << key << ": " << json::Write(got);
  }
  EXPECT_EQ(AllRecords("tasks").size(), 22u);

  // No project has the ID "x". The body is checked too, because a 404 for an unknown route would
  // have the same status but not the script's own text.
  std::optional<ApiError> missing = ApiClient().Try("GET", "/scripts/demo/projects/x/summary");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(Body(missing->body), (json::Value(json::Object{{"error", "project not found"}})));

  // Uses a project that exists, so the 401 can only come from the missing sign-in and not from the
  // lookup.
  RawAnswer anonymous = ApiClient().RawNoAuth(
      "GET", "/scripts/demo/projects/" + RecId("projects", "shop") + "/summary");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
}

TEST_F(AccessAutomationRunTest, TheAutoCompleteScriptFinishesTasksAtFullProgress) {
  const json::Object script = Listed("/scripts-admin", "scripts", "name", "Auto-complete tasks");
  const std::string code = Str(script, "code");
  // An empty script would still pass the cases that expect no change, so it is ruled out first.
  ASSERT_FALSE(code.empty());
  const std::string tasks_id = TableId("tasks");
  // The script's own text, run by the engine with an event of our making: the
  // task's stored status is set first (through the SQL terminal, which fires
  // no hook), the event carries the task as read back with `progress` as given.
  struct Case {
    std::string name;
    std::string_view key;     // a task of the demo
    std::string_view before;  // its stored status
    json::Value progress;     // in the event's record
    bool with_record;         // false: the event carries none
    std::string_view after;   // its stored status afterwards
    bool logs;                // whether the script reports a completion
  };
  // The limit lies at 100: 100, 120.5 and the text "100" complete a task, while 99.9 and null do
  // not. In the last case 100 never reaches the script, because the event has no record, so the
  // status stays "To do".
  const std::vector<Case> cases = {
      {"full progress, in review", "shop-dev", "Review", 100, true, "Done", true},
      {"beyond full progress", "shop-dev-sub", "To do", 120.5, true, "Done", true},
      {"progress as text", "shop-dev-import", "Review", "100", true, "Done", true},
      {"short of full", "portal-ux", "In progress", 99.9, true, "In progress", false},
      {"no progress", "portal-api", "In progress", nullptr, true, "In progress", false},
      {"already done", "brand-logo", "Done", 100, true, "Done", false},
      {"no record", "portal-app", "To do", 100, false, "To do", false},
  };
  for (const Case& c : cases) {
    Sql(fmt::format("UPDATE tasks SET status = '{}' WHERE id = '{}'", c.before,
                    RecId("tasks", c.key)));
    json::Object task = Record("tasks", c.key);
    // Sql does not check the outcome of its statement. This makes sure that the case really starts
    // from its intended status.
    ASSERT_EQ(Str(task, "status"), c.before) << c.name;
    // Changes only the copy that goes into the event; the progress stored with the task stays as
    // it was.
    task["progress"] = c.progress;
    const json::Value event = json::Object{
        {"name", "record.updated"},
        {"table", json::Object{{"id", tasks_id}, {"schema_name", ""}, {"table_name", "tasks"}}},
        {"record", c.with_record ? json::Value(task) : json::Value()}};
    // The script expects a variable `event`, which is declared in front of its code here. JSON
    // text can stand there as a literal, so the event needs no further conversion.
    const std::string run = "const event = " + json::Write(event) + ";\n" + code;
    json::Value out = ApiClient().Call("POST", "/scripts-admin/run", json::Object{{"code", run}});
    EXPECT_EQ(Str(out, "error"), "") << c.name << ": " << json::Write(out);
    EXPECT_EQ(Str(Record("tasks", c.key), "status"), c.after) << c.name;
    const json::Value* logs = Member(out, "logs");
    ASSERT_TRUE(logs != nullptr && logs->is_array()) << c.name << ": " << json::Write(out);
    // The log tells apart what the status cannot: a task already "Done" ends as "Done" whether the
    // script skipped it or completed it again. Only the missing line shows that it was skipped.
    if (c.logs) {
      ASSERT_EQ(logs->get_array().size(), 1u) << c.name;
      EXPECT_THAT(json::Write(logs->get_array()[0]),
                  HasSubstr("task " + Str(task, "title") + " completed"))
          << c.name;
    } else {
      EXPECT_THAT(logs->get_array(), IsEmpty()) << c.name;
    }
  }

  // Bound to the task events: a change through the record routes, and a new task.
  ApiClient().Call("PATCH", RecordRoute("tasks", "brand-guide"),
                   json::Object{{"status", "Review"}, {"progress", 100}});
  // The request itself stored "Review", so "Done" can only come from the script bound to
  // record.updated.
  EXPECT_TRUE(AwaitStatus("brand-guide", "Done"));
  // The ID is built with RecId from a key of its own, so that AwaitStatus can find the new task by
  // that key. It starts at "To do" and relies on the record.created binding.
  ApiClient().Call("POST", "/tables/" + tasks_id + "/records",
                   json::Object{{"id", RecId("tasks", "hand-over")},
                                {"title", "Hand-over"},
                                {"status", "To do"},
                                {"progress", 100}});
  EXPECT_TRUE(AwaitStatus("hand-over", "Done"));
}

TEST_F(AccessAutomationRunTest, TheSnippetsAnswerFromTheDemoData) {
  std::map<std::string, std::string> sql;
  for (const json::Object& s :
       ApiClient().ListOf("/datasources/" + ds_ + "/sql-snippets", "snippets")) {
    sql[Str(s, "name")] = Str(s, "sql");
  }
  // Both snippets are fetched by name below with operator[]; a missing one would otherwise run as
  // an empty statement.
  ASSERT_EQ(sql.size(), 2u);

  // Overdue: sent or overdue, due before today (SQLite's date('now') is UTC).
  const std::string today = FormatTimeUTC(std::chrono::system_clock::now()).substr(0, 10);
  std::map<std::string, std::string> client_names;
  for (const json::Object& c : AllRecords("clients")) client_names[Str(c, "id")] = Str(c, "name");
  // Pairs sort by their first part and then by the second, so sorting gives the order expected of
  // the snippet: the earliest due day first, and invoice numbers as text within a day.
  std::vector<std::pair<std::string, std::string>> want_overdue;  // due_on, invoice_no
  std::map<std::string, std::vector<std::string>> overdue_rows;
  for (const json::Object& i : AllRecords("invoices")) {
    const std::string st = Str(i, "status");
    // The first ten characters are the day as YYYY-MM-DD, a form in which comparing texts is the
    // same as comparing days. An invoice due today is not yet overdue, as the comparison is
    // strict.
    const std::string due = Str(i, "due_on").substr(0, 10);
    if ((st == "Sent" || st == "Overdue") && due < today) {
      want_overdue.emplace_back(due, PlainText(i.at("invoice_no")));
      overdue_rows[PlainText(i.at("invoice_no"))] = {client_names[Str(i, "client_id")], st, due};
    }
  }
  std::sort(want_overdue.begin(), want_overdue.end());
  // Keeps the test from passing on two empty lists. `today` is the machine's day and not
  // kAutomationRunDay, so the demo needs a sent or overdue invoice due before the day the test
  // runs.
  ASSERT_FALSE(want_overdue.empty());
  std::vector<std::string> got_order;
  for (const json::Value& r : Sql(sql["Overdue invoices"])) {
    const std::string no = PlainText(r.at("invoice_no"));
    got_order.push_back(no);
    // For an invoice that should not be there, operator[] gives an empty vector, so the comparison
    // fails and prints the row.
    EXPECT_EQ((std::vector<std::string>{Str(r, "client"), Str(r, "status"),
                                        Str(r, "due_on").substr(0, 10)}),
              overdue_rows[no])
        << json::Write(r);
  }
  std::vector<std::string> want_order;
  for (const auto& [due, no] : want_overdue) want_order.push_back(no);
  // The loop above only looks at rows that came back. Comparing the full sequence also finds
  // missing rows, repeated rows and a wrong order.
  EXPECT_EQ(got_order, want_order);

  // Hours per person, summed from the time entries, rounded to one decimal.
  std::map<std::string, std::string> person_names;
  for (const json::Object& p : AllRecords("people")) person_names[Str(p, "id")] = Str(p, "name");
  std::map<std::string, double> hours;
  for (const json::Object& t : AllRecords("time_entries")) {
    const json::Value& h = t.at("hours");
    // Hours may arrive as a number or as text, depending on how the column is read, so both are
    // accepted. The sums are kept by name, because the snippet's rows are matched by name below.
    hours[person_names[Str(t, "person_id")]] +=
        h.is_string() ? std::stod(std::string(h.get_string())) : h.to_number<double>();
  }
  ASSERT_GT(hours.size(), 1u);
  const json::Array rows = Sql(sql["Hours per person"]);
  // The loop below checks that each returned name is known; together with the equal number of rows
  // this shows that nobody is left out, as long as no name repeats.
  ASSERT_EQ(rows.size(), hours.size());
  // Lets the first row pass the check for descending order. Equal hours may follow each other,
  // since the check is "less or equal".
  double previous = INFINITY;
  for (const json::Value& r : rows) {
    const std::string name = Str(r, "name");
    ASSERT_TRUE(hours.count(name)) << name;
    const double got = r.at("hours").to_number<double>();
    // Rounds to one decimal: 12.34 becomes 123.4, then 123, then 12.3. The small tolerance covers
    // the representation of such values as doubles.
    EXPECT_NEAR(got, std::round(hours[name] * 10) / 10, 1e-9) << name;
    EXPECT_LE(got, previous) << name;
    previous = got;
  }
}

TEST_F(AccessAutomationRunTest, TheInvoiceTemplateRendersAnInvoiceToPdf) {
  // Rendering to PDF needs a Chromium on the machine. Without one the test is skipped, so a green
  // run does not prove that the template was rendered.
  if (!documents::DetectChromiumExecutable()) GTEST_SKIP() << "no chromium";
  const std::string id =
      Str(Listed("/document-templates-admin", "templates", "name", "Invoice"), "id");
  const json::Object invoice = Record("invoices", "inv-shop-2");
  ASSERT_FALSE(invoice.empty());
  // Uses Raw because the answer is the PDF's bytes, which the JSON helpers could not parse.
  RawAnswer got =
      ApiClient().Raw("POST",
                      fmt::format("/document-templates-admin/{}/generate?row_id={}&format=pdf", id,
                                  http::QueryEscape(RecId("invoices", "inv-shop-2"))),
                      nullptr, "");
  // Only the start of the body is printed, since it may be a whole binary document.
  ASSERT_EQ(got.status, 200) << got.body.substr(0, 500);
  ASSERT_TRUE(StartsWith(got.body, "%PDF-"));
  const std::string text = testing::ReadPdfText(got.body).text;
  // Most texts are taken from the invoice as the API returns it, including the names of its client
  // and project, so the template must have filled in this very record.
  std::vector<std::string> want = {
      std::string(kAgencyName),
      std::string(kAgencyAddress),
      "Invoice #" + PlainText(invoice.at("invoice_no")),
      Str(invoice, "status"),
      Str(invoice, "client_name"),
      "Project: " + Str(invoice, "project_name"),
      "Issued on " + Str(invoice, "issued_on"),
      "due on " + Str(invoice, "due_on"),
      "Unit price",
      "5610.00 EUR",
  };
  const json::Value* items = invoice.if_contains("items");
  ASSERT_TRUE(items != nullptr && items->is_array());
  // Fixes the number of lines, so that an invoice returned without its items cannot shorten the
  // list of wanted texts unnoticed.
  ASSERT_EQ(items->get_array().size(), 2u);
  for (const json::Value& item : items->get_array()) {
    want.push_back(Str(item, "description"));
    const json::Value& amount = item.at("amount");
    const double a = amount.is_string() ? std::stod(std::string(amount.get_string()))
                                        : amount.to_number<double>();
    // Amounts are expected with exactly two decimals: 1200 must appear as "1200.00 EUR".
    want.push_back(fmt::format("{:.2f} EUR", a));
  }
  for (const std::string& w : want) {
    // Every text contains the empty string, so a field missing from the record would pass the
    // search below without this check.
    ASSERT_FALSE(w.empty());
    EXPECT_THAT(text, HasSubstr(w)) << text;
  }
  // Leftover double braces would mean that a placeholder of the template was not replaced.
  EXPECT_THAT(text, Not(HasSubstr("{{")));
}

// Changes one or more objects of each kind by hand, runs the demo again and checks first the
// report and then the server's state. What the demo defines must be set back, while additions it
// does not name must survive.
TEST_F(AccessAutomationRunTest, HandEditsAreSetBackAndOthersLeftAlone) {
  // Asks the server on each call, so the same helper gives the state before the edits and, further
  // down, the state after the run.
  auto script = [&](std::string_view name) {
    return Listed("/scripts-admin", "scripts", "name", name);
  };
  auto patch = [&](const std::string& route, json::Object body) {
    ApiClient().Call("PATCH", route, json::Value(std::move(body)));
  };
  const json::Object hello = script("Hello endpoint");
  const json::Object summary = script("Project summary");
  const json::Object complete = script("Auto-complete tasks");
  // A script disabled, another's code changed.
  patch("/scripts-admin/" + Str(hello, "id"),
        {{"name", "Hello endpoint"}, {"code", Str(hello, "code")}, {"enabled", false}});
  // The bodies repeat the fields that stay the same, so the report has to name exactly the one
  // that differs: "[code]" here and "[enabled]" for the script above.
  patch("/scripts-admin/" + Str(summary, "id"),
        {{"name", "Project summary"}, {"code", "return 1;"}, {"enabled", true}});
  // The public endpoint bound to another script and signed-in only.
  const json::Object endpoint =
      Listed("/scripts-admin/endpoints", "endpoints", "path_pattern", "/demo/hello");
  patch("/scripts-admin/endpoints/" + Str(endpoint, "id"), {{"method", "GET"},
                                                            {"path_pattern", "/demo/hello"},
                                                            {"script_id", Str(summary, "id")},
                                                            {"auth_mode", "authenticated"}});
  // One binding removed, the other moved; a binding of another script beside them.
  std::string moved;
  // The list is a copy fetched before the loop, so deleting a binding inside it does not disturb
  // the iteration.
  for (const json::Object& h : ApiClient().ListOf("/scripts-admin/hooks", "hooks")) {
    if (Str(h, "event_name") == "record.created") {
      ApiClient().Call("DELETE", "/scripts-admin/hooks/" + Str(h, "id"));
    } else {
      // Remembered because the run must leave this binding in place: its ID and position are
      // checked at the end.
      moved = Str(h, "id");
      patch("/scripts-admin/hooks/" + moved, {{"event_name", "record.updated"},
                                              {"meta_table_id", TableId("tasks")},
                                              {"script_id", Str(complete, "id")},
                                              {"position", 5}});
    }
  }
  // Has the same event and table as the deleted binding but another script. The run must not take
  // it for its own, and so has to create the missing one again.
  ApiClient().Call("POST", "/scripts-admin/hooks",
                   json::Object{{"event_name", "record.created"},
                                {"meta_table_id", TableId("tasks")},
                                {"script_id", Str(hello, "id")},
                                {"position", 0}});
  // A snippet's text, and the template moved to another table and made public.
  const std::string snippets = "/datasources/" + ds_ + "/sql-snippets";
  const json::Object hours = Listed(snippets, "snippets", "name", "Hours per person");
  patch(snippets + "/" + Str(hours, "id"), {{"name", "Hours per person"}, {"sql", "SELECT 1"}});
  const std::string tmpl_route =
      "/document-templates-admin/" +
      Str(Listed("/document-templates-admin", "templates", "name", "Invoice"), "id");
  // Read before the edit. Its content is sent back unchanged, so that only the table and the
  // public flag differ, and it is compared again after the run.
  json::Value tmpl = ApiClient().Get(tmpl_route);
  patch(tmpl_route, {{"name", "Invoice"},
                     {"table_id", TableId("clients")},
                     {"is_public", true},
                     {"content", Str(tmpl, "content")}});
  // One of the project team's levels changed; Marketing given a table the
  // demo does not name for it.
  const std::string team = "/groups/" + GroupId("Project team") + "/table-permissions";
  const std::string marketing = "/groups/" + GroupId("Marketing") + "/table-permissions";
  // Names a single table. The report below expects only "[tasks]" for Project team, so the levels
  // that are not named must remain stored.
  auto put = [&](const std::string& route, std::string_view table, std::string_view level) {
    ApiClient().Call(
        "PUT", route,
        json::Object{
            {"permissions", json::Array{json::Object{{"meta_table_id", TableId(std::string(table))},
                                                     {"permission", level}}}}});
  };
  // The same edit has two outcomes: "tasks" belongs to the levels the demo defines for Project
  // team and is set back to "write", but Marketing has no such entry, so its level stays.
  put(team, "tasks", "read");
  put(marketing, "tasks", "read");

  std::string log;
  RunResult r = RunDemo(&log);
  ASSERT_TRUE(r.status.ok()) << r.status.message() << "\n" << log;
  EXPECT_THAT(r.report.problems(), IsEmpty());
  // The binding moved to position 5 is expected as unchanged, which means that the position does
  // not count as a difference. For Marketing the additional table changes neither the result nor
  // the number 4.
  for (const std::string& line : {
           ReportLine("Skript", kUpdated, "Hello endpoint [enabled]"),
           ReportLine("Skript", kUpdated, "Project summary [code]"),
           ReportLine("Skript", kUnchanged, "Auto-complete tasks"),
           ReportLine("Endpunkt", kUpdated, "GET /api/v1/scripts/demo/hello"),
           ReportLine("Endpunkt", kUnchanged, "GET /api/v1/scripts/demo/projects/:id/summary"),
           ReportLine("Hook", kCreated, "record.created auf tasks"),
           ReportLine("Hook", kUnchanged, "record.updated auf tasks"),
           ReportLine("SQL-Snippet", kUpdated, "Hours per person"),
           ReportLine("SQL-Snippet", kUnchanged, "Overdue invoices"),
           ReportLine("Dokumentvorlage", kUpdated, "Invoice [is_public, table_id]"),
           ReportLine("Gruppe", kUnchanged, "Project team"),
           ReportLine("Gruppenrechte", kUpdated, "Project team (12 Tabellen) [tasks]"),
           ReportLine("Gruppenrechte", kUnchanged, "Marketing (4 Tabellen)"),
       }) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  // The deleted binding is the single creation; all other edits are repaired in place.
  EXPECT_EQ(r.report.Created(), 1);

  // Set back as the demo wants it.
  RawAnswer greeting = ApiClient().RawNoAuth("GET", "/scripts/demo/hello?name=Seed");
  // The request has no credentials, so 200 shows that the endpoint is public again, and the
  // greeting shows that it is bound to its own script again.
  EXPECT_EQ(greeting.status, 200) << greeting.body;
  EXPECT_THAT(greeting.body, HasSubstr("Hello Seed!"));
  EXPECT_TRUE(SameValue(true, script("Hello endpoint").at("enabled")));
  // The replaced code was just "return 1;", which does not contain this call, so finding it shows
  // that the demo's text is back.
  EXPECT_THAT(Str(script("Project summary"), "code"), HasSubstr("oxvane.query"));
  EXPECT_NE(Str(Listed(snippets, "snippets", "name", "Hours per person"), "sql"), "SELECT 1");
  json::Value after = ApiClient().Get(tmpl_route);
  EXPECT_EQ(Str(after, "table_id"), TableId("invoices"));
  EXPECT_TRUE(SameValue(false, after.at("is_public")));
  EXPECT_EQ(Str(after, "content"), Str(tmpl, "content"));
  EXPECT_EQ(Levels("Project team"), WantedLevels().at("Project team"));
  // Left as they were: the moved binding's position, the other script's
  // binding, and Marketing's level on a table the demo does not name for it.
  std::map<std::string, std::string> positions;
  int bindings = 0;
  for (const json::Object& h : ApiClient().ListOf("/scripts-admin/hooks", "hooks")) {
    ++bindings;
    positions[Str(h, "id")] = PlainText(h.at("position"));
  }
  // Three: the one created again, the one moved and the one added by hand for the other script.
  EXPECT_EQ(bindings, 3);
  EXPECT_EQ(positions[moved], "5");
  std::map<std::string, std::string> want_marketing = WantedLevels().at("Marketing");
  // The expectation is a copy of the wanted levels plus the one set by hand, so it also shows that
  // the four defined levels were not touched.
  want_marketing["tasks"] = "read";
  EXPECT_EQ(Levels("Marketing"), want_marketing);
}

TEST_F(AccessAutomationRunTest, AGroupOfTheSameNameIsReusedWhateverItsMembers) {
  const std::string user_id = NewUUID();
  // Stored directly through the repository, because the test only needs an existing user as a
  // member and not the way users are created.
  OX_ASSERT_OK(metastore::UserRepo(db_).Create(
      ctx_, metastore::User{user_id, "finance@example.com", "x", metastore::Role::kViewer,
                            NowText(), NowText()}));
  const std::string finance = GroupId("Finance");
  ApiClient().Call("PUT", "/groups/" + finance + "/members",
                   json::Object{{"user_ids", json::Array{user_id}}});
  std::string log;
  RunResult r = RunDemo(&log);
  ASSERT_TRUE(r.status.ok()) << r.status.message() << "\n" << log;
  EXPECT_THAT(log, HasSubstr(ReportLine("Gruppe", kUnchanged, "Finance")));
  // The same ID as before means that the group was reused; one deleted and created again under its
  // name would have another.
  EXPECT_EQ(GroupId("Finance"), finance);
  // The member added by hand must survive, since the run does not set the members of a group that
  // it finds.
  EXPECT_EQ(ApiClient().ListOf("/groups/" + finance + "/members", "members").size(), 1u);
}

TEST_F(AccessAutomationRunTest, TheTemplateIsEnsuredOncePerRunWhoeverAsksFirst) {
  std::vector<Section> all = DemoSections();
  std::vector<Section> sections;
  // Copies the sections instead of moving them, since `all` is walked a second time below. The
  // order in `sections` is the order of the run and puts the views before the automation.
  for (Section& s : all) {
    if (s.heading == "Datenquelle" || s.heading == "Tabellen") sections.push_back(s);
  }
  // The views ask for the template before the automation section runs.
  sections.push_back({"Ansichten", [](Seeder& s) { EXPECT_FALSE(s.InvoiceTemplateId().empty()); }});
  for (Section& s : all) {
    if (s.heading == "Automatisierung") sections.push_back(s);
  }
  std::string log;
  RunResult r = RunSections(ctx_, OptionsAt(kAutomationRunDay, &log), sections);
  ASSERT_TRUE(r.status.ok()) << r.status.message() << "\n" << log;
  const KindCounts& n = r.report.counts().at("Dokumentvorlage");
  // Two sections ask for the template in this run, but it may be reported only once, whatever the
  // outcome of that one time is.
  EXPECT_EQ(n.created + n.updated + n.unchanged, 1);
  // The line must stand directly below the heading of the views, the first to ask. It says
  // "unchanged" because the run in SetUp has already stored the template.
  EXPECT_THAT(log,
              HasSubstr("== Ansichten\n" + ReportLine("Dokumentvorlage", kUnchanged, "Invoice")));
}

TEST_F(AccessAutomationRunTest, WithoutTheDemoTablesBothSectionsEndTheRun) {
  // The tables exist since SetUp, yet the names are expected to be unknown: a run knows only the
  // tables its own sections have set up, and the section "Tabellen" is left out here. Each text
  // names the table at which the section gives up.
  for (const auto& [heading, error] : std::vector<std::pair<std::string, std::string>>{
           {"Automatisierung", "unknown table \"projects\""},
           {"Zugriff", "unknown table \"clients\""},
       }) {
    std::vector<Section> sections;
    for (Section& s : DemoSections()) {
      if (s.heading == "Datenquelle" || s.heading == heading) sections.push_back(std::move(s));
    }
    RunResult r = RunSections(ctx_, OptionsAt(kAutomationRunDay, nullptr), sections);
    EXPECT_EQ(r.status.message(), error) << heading;
    // The run ends before anything new is stored; the data source itself is already there from
    // SetUp and does not count as created.
    EXPECT_EQ(r.report.Created(), 0) << heading;
  }
}

}  // namespace
}  // namespace oxvane::demo
