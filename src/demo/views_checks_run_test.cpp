// The views and spot-check sections on a fresh instance that loads the view
// and endpoint modules shipped in the repository, run after every earlier
// section exactly as the installer runs them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "demo/record_data.h"
#include "demo/view_diff.h"
#include "lib/base/strings.h"
#include "testing/demo_instance.h"

namespace oxvane::demo {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A fixed day instead of the clock, because one seeded filter holds the date of the run and the
// tests compare it as text.
const SystemTime kDay = *ParseRFC3339("2026-12-14T10:00:00Z");

// Without the variable the module paths are relative, so the tests then have to start in the root
// of the source tree.
std::string SourceDir() {
  const char* root = std::getenv("OXVANE_SOURCE_DIR");
  return root != nullptr ? root : ".";
}

// Runs seeder sections against one instance and reads the outcome back through the API. The
// reading helpers ask the server on each call, so they show the state after the latest run or
// Patch; an object fetched earlier keeps its old values.
class ViewsChecksRunTest : public DemoInstanceTest {
 protected:
  void Configure(config::ServerConfig& cfg) override {
    cfg.view_modules_dir = SourceDir() + "/modules/views";
    if (with_endpoint_modules_) cfg.endpoint_modules_dir = SourceDir() + "/modules/endpoints";
  }

  // Runs every section in order with the given time as the current one. Calling it twice in a test
  // meets what the first call left on the server, which is how the second run can be shown to
  // change nothing.
  RunResult RunAll(SystemTime now, std::string* log) {
    return RunSections(ctx_, OptionsAt(now, log), DemoSections());
  }
  // The schema section (which fills the table cache) and then `heading`.
  RunResult RunAfterSchema(std::string_view heading, std::string* log) {
    // The first two sections are taken by position, so a section put in front of them in
    // DemoSections changes what runs here. A heading that matches nothing is not reported: only
    // those two sections run, and the missing lines show up in the caller's expectations.
    std::vector<Section> all = DemoSections();
    std::vector<Section> run = {all[0], all[1]};
    for (Section& s : all) {
      if (s.heading == heading) run.push_back(s);
    }
    return RunSections(ctx_, OptionsAt(kDay, log), run);
  }

  std::string TableId(const std::string& name) const {
    const std::map<std::string, std::string> ids = TableIds();
    auto it = ids.find(name);
    // ADD_FAILURE and not ASSERT, which works only in functions returning void. The caller goes on
    // with "" as the ID, so further failures after this one are usually its consequence.
    if (it == ids.end()) ADD_FAILURE() << "no table " << name;
    return it != ids.end() ? it->second : "";
  }
  // Maps column names to the IDs the server gave them. View settings refer to columns by these
  // IDs, which the tests cannot know beforehand, so expected values are built from this map.
  std::map<std::string, std::string> ColumnIds(const std::string& table_id) const {
    std::map<std::string, std::string> ids;
    json::Value t = Api("GET", "/tables/" + table_id);
    for (const json::Value& c : t.at("columns").as_array()) ids[Str(c, "name")] = Str(c, "id");
    return ids;
  }
  std::vector<json::Object> Views(const std::string& table) const {
    return ApiClient().ListOf("/tables/" + TableId(table) + "/views", "views");
  }
  // Returns a copy, since FindByField points into the local list that ends with this call. A
  // missing view is recorded as a failure and gives an empty object, so Str on it yields "".
  json::Object View(const std::string& table, std::string_view name) const {
    std::vector<json::Object> views = Views(table);
    const json::Object* v = FindByField(views, "name", name);
    if (v == nullptr) {
      ADD_FAILURE() << "no view " << name << " on " << table;
      return {};
    }
    return *v;
  }
  // Plays the user who edits a view outside the seeder. Only the ID is taken from the view; the
  // request carries just the keys in the body, so edits made to the view object itself are not
  // sent.
  void Patch(const json::Object& view, json::Object body) const {
    ApiClient().Call("PATCH", "/views/" + Str(view, "id"), json::Value(std::move(body)));
  }

  // Keeps the order of the report, so a comparison with a fixed list also checks the sequence of
  // the checks.
  static std::vector<std::string> CheckNames(const Report& r) {
    std::vector<std::string> out;
    for (const CheckResult& c : r.checks()) out.push_back(c.name);
    return out;
  }

  // Read by Configure, so it must have its final value before the instance is configured; a
  // subclass changes it in its constructor.
  bool with_endpoint_modules_ = true;
};

// The numbers belong together: 17 views created and 9 updated make the 26 that the second run must
// find unchanged. The 9 are one default view for each table in the map further down, changed in
// place.
TEST_F(ViewsChecksRunTest, AFullRunBuildsTheViewsPassesItsChecksAndASecondRunChangesNothing) {
  std::string log;
  RunResult first = RunAll(kDay, &log);
  // An ASSERT, as a run that stopped early would make the lookups and comparisons below fail for
  // reasons that hide the real one; the log is printed with it.
  ASSERT_TRUE(first.status.ok()) << first.status.message() << "\n" << log;
  EXPECT_THAT(first.report.problems(), IsEmpty()) << log;
  EXPECT_EQ(first.report.counts().at("Ansicht").created, 17);
  EXPECT_EQ(first.report.counts().at("Ansicht").updated, 9);
  // The template the documents view needs is made in the views section, just
  // before that view.
  const size_t views_at = log.find("\n== Ansichten\n");
  const size_t template_at = log.find("  Dokumentvorlage  angelegt     Invoice\n");
  const size_t pdfs_at =
      log.find("  Ansicht          angelegt     invoices: Invoice PDFs (documents)\n");
  // These two need the check: npos is the largest size_t, so a missing line would satisfy the
  // EXPECT_LT that has it on the right. A missing heading needs none, as npos on the left makes
  // its comparison fail.
  ASSERT_NE(template_at, std::string::npos) << log;
  ASSERT_NE(pdfs_at, std::string::npos) << log;
  EXPECT_LT(views_at, template_at);
  EXPECT_LT(template_at, pdfs_at);
  EXPECT_THAT(log, HasSubstr("  Ansicht          aktualisiert tasks: Task board (Standard) "
                             "[module_config, name, view_type]\n"));
  EXPECT_THAT(log, HasSubstr("  Ansicht          angelegt     contacts: Newsletter (grid)\n"));

  EXPECT_EQ(CheckNames(first.report),
            (std::vector<std::string>{"Datensätze clients",
                                      "Datensätze people",
                                      "Datensätze projects",
                                      "Datensätze tasks",
                                      "Datensätze time_entries",
                                      "Datensätze invoices",
                                      "Datensätze invoice_items",
                                      "Datensätze meetings",
                                      "Datensätze wiki_pages",
                                      "Datensätze blog_posts",
                                      "Datensätze contacts",
                                      "Datensätze services",
                                      "Rollup clients.project_count",
                                      "Rollup projects.logged_hours",
                                      "Lookup projects.Client",
                                      "Links projects.team",
                                      "Rollup invoices.total",
                                      "Kind-Datensätze invoices.items",
                                      "Formel tasks.state",
                                      "Lookup tasks.assignee_name",
                                      "Ansicht tasks \"Open tasks\"",
                                      "Gruppierung + Summe projects",
                                      "Custom Endpoint /scripts/demo/hello",
                                      "Custom Endpoint Projekt-Zusammenfassung",
                                      "Event-Hook Auto-complete tasks",
                                      "Endpoint-Modul table-summary",
                                      "CSV-Export clients",
                                      "Schema-Export Demo",
                                      "SQL-Terminal"}));
  // Results by check name, which works because the exact list above has no name twice. The
  // operator[] lookups below give "" for an unknown name, so a missing check fails as a plain
  // mismatch.
  std::map<std::string, std::string> checks;
  for (const CheckResult& c : first.report.checks()) checks[c.name] = c.result;
  // The workspace's 144 records, table by table.
  const std::map<std::string, int> counts = {
      {"clients", 6},       {"people", 6},     {"projects", 6},       {"tasks", 22},
      {"time_entries", 36}, {"invoices", 8},   {"invoice_items", 14}, {"meetings", 18},
      {"wiki_pages", 9},    {"blog_posts", 5}, {"contacts", 8},       {"services", 6}};
  for (const auto& [table, n] : counts) {
    EXPECT_EQ(checks["Datensätze " + table], std::to_string(n)) << table;
  }
  // The total appears in its shortest form, "5610" and not "5610.0", as the results are compared
  // as text.
  EXPECT_EQ(checks["Rollup invoices.total"], "5610");
  EXPECT_EQ(checks["Lookup projects.Client"], ClientNo(1).firm.name);
  EXPECT_EQ(checks["Formel tasks.state"], "In progress");
  EXPECT_EQ(checks["Custom Endpoint /scripts/demo/hello"], "200, öffentlich");
  EXPECT_THAT(checks["Custom Endpoint Projekt-Zusammenfassung"], HasSubstr("9 Aufgaben, "));
  // The query result is a list with one row object in plain text form; with 22 tasks the expected
  // text is "[map[n:22]]".
  EXPECT_EQ(checks["SQL-Terminal"], fmt::format("[map[n:{}]]", Tasks().size()));
  EXPECT_THAT(log, HasSubstr("  prüfen           Links projects.team                          "
                             "4 Personen\n"));

  // What the server holds, read outside the seeder.
  const std::string clients = TableId("clients");
  const std::map<std::string, std::string> client_cols = ColumnIds(clients);
  json::Object active = View("clients", "Active clients");
  // Compared as written JSON, so the order of the keys counts here as well as their values.
  EXPECT_EQ(json::Write(active["filters"]), R"({"and":[{"col":"active","op":"eq","val":true}]})");
  json::Array want_columns;
  for (std::string_view c : {"name", "industry", "email", "website_button", "budget_total"}) {
    want_columns.emplace_back(
        json::Object{{"column_id", client_cols.at(std::string(c))}, {"visible", true}});
  }
  want_columns.emplace_back(
      json::Object{{"column_id", client_cols.at("notes")}, {"visible", false}});
  // The order of the entries is significant, the order of the keys inside an entry is not: five
  // visible columns must come first, in this sequence, then the hidden "notes".
  EXPECT_TRUE(DeepEqual(Normalize(active["columns"]), Normalize(want_columns)))
      << json::Write(active["columns"]);
  EXPECT_EQ(json::Write(active["summaries"]),
            R"({"budget_total":"SUM","hosting_storage_bytes":"SUM"})");

  const std::map<std::string, std::string> task_cols = ColumnIds(TableId("tasks"));
  json::Object schedule = View("tasks", "Schedule");
  EXPECT_EQ(Str(schedule, "view_type"), "gantt");
  // A reference into schedule, which has to stay alive and unchanged while the settings are read.
  const json::Object& cfg = schedule["module_config"].as_object();
  // Several columns are stored in one setting as their IDs joined by commas, in display order.
  EXPECT_EQ(Str(cfg, "extra_column_ids"),
            task_cols.at("assignee_name") + "," + task_cols.at("status"));
  EXPECT_EQ(Str(cfg, "parent_column_id"), task_cols.at("parent_id"));
  // The setting is the text "true". A boolean would fail, because Str returns "" for a value that
  // is not text.
  EXPECT_EQ(Str(cfg, "show_duration"), "true");
  EXPECT_EQ(Str(cfg, "default_zoom"), "month");

  EXPECT_EQ(json::Write(View("meetings", "Upcoming")["filters"]),
            R"({"and":[{"col":"starts_at","op":"gte","val":"2026-12-14"}]})");
  EXPECT_EQ(View("time_entries", "Billable hours")["page_size"].to_number<int64_t>(), 25);

  // Every table's default view, by its flag: the demo's name and type.
  const std::map<std::string, std::pair<std::string, std::string>> defaults = {
      {"clients", {"All clients", "grid"}},
      {"people", {"Team", "cms"}},
      {"projects", {"All projects", "grid"}},
      {"tasks", {"Task board", "kanban"}},
      {"time_entries", {"Timesheet", "grid"}},
      {"invoices", {"All invoices", "grid"}},
      {"meetings", {"Meeting calendar", "calendar"}},
      {"wiki_pages", {"Company wiki", "wiki"}},
      {"blog_posts", {"Blog", "cms"}},
  };
  int views = 0;
  for (const auto& [table, want] : defaults) {
    int flagged = 0;
    for (const json::Object& v : Views(table)) {
      ++views;
      // The views without the flag count towards the total but are not checked by name or type
      // here.
      if (!v.at("is_default").as_bool()) continue;
      ++flagged;
      EXPECT_EQ(Str(v, "name"), want.first) << table;
      EXPECT_EQ(Str(v, "view_type"), want.second) << table;
    }
    EXPECT_EQ(flagged, 1) << table;
  }
  // "contacts" is added on its own because its default view comes from the import and has no entry
  // in the map above. The tables invoice_items and services are not counted at all.
  views += static_cast<int>(Views("contacts").size());
  // The 26 and the import's default view of contacts.
  EXPECT_EQ(views, 27);

  std::string again;
  // The same day as the first run, as a later one would rightly change the date in the "Upcoming"
  // filter and the run would no longer be free of updates.
  RunResult second = RunAll(kDay, &again);
  ASSERT_TRUE(second.status.ok()) << second.status.message() << "\n" << again;
  EXPECT_THAT(second.report.problems(), IsEmpty()) << again;
  EXPECT_EQ(second.report.Created(), 0) << again;
  EXPECT_THAT(LinesWith(again, kUpdated), IsEmpty());
  // Every view is still compared and counted on a repeated run: 17 + 9 = 26.
  EXPECT_EQ(second.report.counts().at("Ansicht").unchanged, 26);
  EXPECT_EQ(second.report.checks().size(), first.report.checks().size());
}

// Each edit below shows one rule of the comparison, and the section must name exactly the keys
// that were edited. The edits are made first and repaired by a single run, so they must not affect
// one another.
TEST_F(ViewsChecksRunTest, UsersChangesAreFoundAndSetBackKeyByKey) {
  std::string log;
  ASSERT_TRUE(RunAll(kDay, &log).status.ok()) << log;

  // A renamed default view is still found by its flag; a renamed added view
  // is not, so a new one takes the demo name beside it.
  json::Object all_clients = View("clients", "All clients");
  Patch(all_clients, json::Object{{"name", "Everyone"}});
  Patch(View("people", "Rates"), json::Object{{"name", "My rates"}});
  // One key of a view changed; a module setting changed.
  Patch(View("projects", "By status"),
        json::Object{{"sorts", json::Array{json::Object{{"col", "name"}, {"desc", false}}}}});
  const std::map<std::string, std::string> project_cols = ColumnIds(TableId("projects"));
  json::Object board = View("projects", "Project board");
  // A copy of the whole settings object with one entry changed, so the edit leaves the other
  // settings as they were.
  json::Object cfg = board["module_config"].as_object();
  cfg["title_column_id"] = project_cols.at("description");
  Patch(board, json::Object{{"module_config", cfg}});
  // The same visible columns in another order.
  json::Object active = View("clients", "Active clients");
  json::Array columns = active["columns"].as_array();
  // Swaps two visible columns without changing any entry. The list still differs, because list
  // elements are compared position by position.
  std::swap(columns[0], columns[1]);
  Patch(active, json::Object{{"columns", columns}});

  std::string again;
  RunResult r = RunAfterSchema("Ansichten", &again);
  ASSERT_TRUE(r.status.ok()) << r.status.message() << "\n" << again;
  EXPECT_THAT(r.report.problems(), IsEmpty()) << again;
  // The lines follow the order of the seeder, not that of the edits above, and the brackets hold
  // only the keys that differed. LinesWith selects by kind of line, so an unexpected update would
  // show up here too.
  EXPECT_EQ(LinesWith(again, kUpdated),
            (std::vector<std::string>{
                "  Ansicht          aktualisiert clients: All clients (Standard) [name]",
                "  Ansicht          aktualisiert clients: Active clients [columns]",
                "  Ansicht          aktualisiert projects: By status [sorts]",
                "  Ansicht          aktualisiert projects: Project board [module_config]"}));
  EXPECT_EQ(LinesWith(again, kCreated),
            (std::vector<std::string>{"  Ansicht          angelegt     people: Rates (grid)"}));
  EXPECT_EQ(Str(View("clients", "All clients"), "id"), Str(all_clients, "id"));
  EXPECT_EQ(Str(View("projects", "Project board")["module_config"].as_object(), "title_column_id"),
            project_cols.at("name"));
  // The user's renamed view is left alone, so "people" now has both "My rates" and the newly
  // created "Rates".
  EXPECT_EQ(Str(View("people", "My rates"), "name"), "My rates");

  // A later day moves the one date-bound filter, and nothing else.
  std::string later;
  // Sections by position again: index 4 has to be the views section, since the expected line is
  // one of its own. Adding 24 hours to the morning of the 14th moves the filter's date to the
  // 15th.
  RunResult next = RunSections(ctx_, OptionsAt(kDay + std::chrono::hours(24), &later),
                               {DemoSections()[0], DemoSections()[1], DemoSections()[4]});
  ASSERT_TRUE(next.status.ok()) << next.status.message() << "\n" << later;
  EXPECT_EQ(
      LinesWith(later, kUpdated),
      (std::vector<std::string>{"  Ansicht          aktualisiert meetings: Upcoming [filters]"}));
  EXPECT_EQ(json::Write(View("meetings", "Upcoming")["filters"]),
            R"({"and":[{"col":"starts_at","op":"gte","val":"2026-12-15"}]})");
}

// An instance without the endpoint module the checks call.
class WithoutEndpointModulesTest : public ViewsChecksRunTest {
 protected:
  WithoutEndpointModulesTest() { with_endpoint_modules_ = false; }
};

// Problems found by the checks are collected in the report and leave the status ok, so the run
// reaches its end. First one module is missing, then three more things are taken away and the
// checks run alone, without the sections that would restore them.
TEST_F(WithoutEndpointModulesTest, ADegradedWorkspaceGivesProblemsAndTheRunGoesOn) {
  std::string log;
  RunResult first = RunAll(kDay, &log);
  ASSERT_TRUE(first.status.ok()) << first.status.message() << "\n" << log;
  ASSERT_EQ(first.report.problems().size(), 1u) << log;
  EXPECT_THAT(first.report.problems()[0],
              HasSubstr("FEHLER: Endpoint-Modul table-summary -> 404 "));
  EXPECT_THAT(first.report.problems()[0], HasSubstr("endpoint_module_not_found"));

  // One blog post fewer, no "Open tasks" view, the hook's script unbound.
  const std::string blog = TableId("blog_posts");
  // The record can be addressed without asking the server, because its ID follows from the table
  // name and the record's key.
  ApiClient().Call("DELETE",
                   "/tables/" + blog + "/records/" + RecId("blog_posts", BlogPosts()[0].key));
  ApiClient().Call("DELETE", "/views/" + Str(View("tasks", "Open tasks"), "id"));
  std::string script_id;
  for (const json::Object& s : ApiClient().ListOf("/scripts-admin", "scripts")) {
    if (Str(s, "name") == "Auto-complete tasks") script_id = Str(s, "id");
  }
  // With an empty ID the loop below would match hooks that have no text under "script_id" and
  // delete those instead.
  ASSERT_FALSE(script_id.empty());
  int unbound = 0;
  for (const json::Object& h : ApiClient().ListOf("/scripts-admin/hooks", "hooks")) {
    if (Str(h, "script_id") != script_id) continue;
    ApiClient().Call("DELETE", "/scripts-admin/hooks/" + Str(h, "id"));
    ++unbound;
  }
  // Both hooks of the script must be gone; one left bound could still react to the task and hide
  // the problem expected below.
  ASSERT_EQ(unbound, 2);

  std::string again;
  const auto start = std::chrono::steady_clock::now();
  RunResult r = RunAfterSchema("Stichproben", &again);
  ASSERT_TRUE(r.status.ok()) << r.status.message() << "\n" << again;
  // A lower bound for the run with the hook unbound, measured with the steady clock so that a
  // change of the system time cannot distort it. The test takes at least this long whenever it
  // passes.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  const int64_t posts = static_cast<int64_t>(BlogPosts().size());
  // An exact list, so it also proves the order of the checks and that nothing else is reported.
  // With five posts the first line reads "hat 4 Datensätze, erwartet mindestens 5"; the last is
  // the same text as in the first run.
  EXPECT_EQ(r.report.problems(),
            (std::vector<std::string>{
                fmt::format("FEHLER: Tabelle blog_posts hat {} Datensätze, erwartet mindestens {}",
                            posts - 1, posts),
                "FEHLER: Event-Hook \"Auto-complete tasks\" hat die Aufgabe nicht auf Done gesetzt",
                first.report.problems()[0]}))
      << again;
  EXPECT_THAT(again, HasSubstr(fmt::format("Datensätze blog_posts                        "
                                           "FEHLER: {} statt mindestens {}\n",
                                           posts - 1, posts)));
  // A view that is gone gives neither a log line nor a problem, which the exact list above
  // confirms: the check is left out instead of failing.
  EXPECT_THAT(again, Not(HasSubstr("Open tasks")));
  // The check set the task back itself.
  json::Value task =
      ApiClient().Get("/tables/" + TableId("tasks") + "/records/" + RecId("tasks", "brand-guide"));
  EXPECT_EQ(Str(task, "status"), "Done");
}

// An instance whose kanban module does not declare the card label setting.
class NarrowKanbanTest : public ViewsChecksRunTest {
 protected:
  void Configure(config::ServerConfig& cfg) override {
    // Must come first, as it sets the modules directory that is copied below. The copy keeps the
    // shipped modules unchanged.
    ViewsChecksRunTest::Configure(cfg);
    const std::string views = dir_.File("narrow-views");
    std::filesystem::copy(cfg.view_modules_dir, views, std::filesystem::copy_options::recursive);
    const std::string manifest = views + "/kanban/manifest.json";
    std::ifstream in(manifest);
    std::stringstream text;
    text << in.rdbuf();
    Result<json::Value> parsed = json::Parse(text.str());
    // Leaves only this function when it fails, with the configuration still pointing at the
    // complete modules.
    ASSERT_TRUE(parsed.ok());
    json::Array kept;
    // Copies the declared settings without the one to be removed. The new list replaces the old
    // one only after the loop, which still reads from it.
    for (const json::Value& f : parsed->at("definition_schema").as_array()) {
      if (Str(f, "key") != "label_column_id") kept.push_back(f);
    }
    parsed->as_object()["definition_schema"] = std::move(kept);
    // The unnamed stream is closed at the end of this statement, so the manifest is completely
    // written before the directory is handed to the configuration.
    std::ofstream(manifest, std::ios::trunc) << json::Write(*parsed);
    cfg.view_modules_dir = views;
  }
};

// Unlike a failed check, a request refused by the server ends the run with an error status. The
// message must name the method, path, HTTP status and offending setting, so the cause can be read
// from it alone.
TEST_F(NarrowKanbanTest, ASettingTheModuleRefusesEndsTheRunAtThatView) {
  std::string log;
  RunResult r = RunThrough("Ansichten", kDay, &log);
  ASSERT_FALSE(r.status.ok()) << log;
  EXPECT_TRUE(r.status.Is(kErrApiCall)) << r.status.message();
  // A PATCH and not a POST, since the refused "Task board" is the default view of tasks, which is
  // changed in place.
  EXPECT_THAT(r.status.message(), HasSubstr("PATCH /api/v1/views/"));
  EXPECT_THAT(r.status.message(), HasSubstr("-> HTTP 400: "));
  EXPECT_THAT(r.status.message(), HasSubstr("label_column_id"));
  // The board without a label was made; nothing after the refused view was.
  EXPECT_THAT(log, HasSubstr("  Ansicht          angelegt     projects: Project board (kanban)\n"));
  EXPECT_THAT(log, Not(HasSubstr("tasks: Schedule")));
}

TEST(ViewDiffTest, ComparesWhatTheDemoWantsWithWhatTheServerHolds) {
  // One server state for the whole table, with a null, an empty list, an integer and a module
  // setting that the demo does not ask for, so each row needs to state only the wanted side.
  const json::Object server = {
      {"name", "Rates"},
      {"view_type", "grid"},
      {"filters", nullptr},
      {"sorts", json::Array{json::Object{{"col", "hourly_rate"}, {"desc", true}}}},
      {"group_by", json::Array{}},
      {"page_size", 25},
      {"summaries", json::Object{{"hourly_rate", "AVG"}}},
      {"columns", json::Array{json::Object{{"column_id", "a"}, {"visible", true}},
                              json::Object{{"column_id", "b"}, {"visible", false}}}},
      {"module_config", json::Object{{"title_column_id", "t"}, {"default_zoom", "month"}}},
  };
  struct Case {
    const char* name;
    json::Object want;
    std::vector<std::string> keys;
  };
  // The comparison is structural, not the lenient one of SameValue: 25.0 equals 25, but kinds are
  // not converted into each other. Only "module_config" may hold more than was asked for, and the
  // expected keys are sorted whatever the order in the wanted object.
  const std::vector<Case> cases = {
      {"same values, integer against double", {{"page_size", 25.0}, {"view_type", "grid"}}, {}},
      {"object keys in another order",
       {{"sorts", json::Array{json::Object{{"desc", true}, {"col", "hourly_rate"}}}}},
       {}},
      {"empty list against null and []", {{"filters", json::Array{}}, {"group_by", nullptr}}, {}},
      {"empty against an absent key", {{"missing", ""}, {"other", json::Object{}}}, {}},
      {"empty against a value the server holds", {{"summaries", json::Object{}}}, {"summaries"}},
      {"module defaults beside the wanted settings",
       {{"module_config", json::Object{{"title_column_id", "t"}}}},
       {}},
      {"a changed module setting",
       {{"module_config", json::Object{{"title_column_id", "x"}}}},
       {"module_config"}},
      {"a module setting the server lacks",
       {{"module_config", json::Object{{"image_column_id", "i"}}}},
       {"module_config"}},
      {"columns in another order",
       {{"columns", json::Array{json::Object{{"column_id", "b"}, {"visible", false}},
                                json::Object{{"column_id", "a"}, {"visible", true}}}}},
       {"columns"}},
      {"another visibility",
       {{"columns", json::Array{json::Object{{"column_id", "a"}, {"visible", true}},
                                json::Object{{"column_id", "b"}, {"visible", true}}}}},
       {"columns"}},
      {"a boolean where the server has text", {{"view_type", true}}, {"view_type"}},
      {"several keys, sorted",
       {{"summaries", json::Object{{"hourly_rate", "SUM"}}},
        {"name", "Rate"},
        {"sorts", json::Array{json::Object{{"col", "hourly_rate"}, {"desc", false}}}}},
       {"name", "sorts", "summaries"}},
      {"a wanted value the server does not hold", {{"page_size", 50}}, {"page_size"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ViewDiff(c.want, server), c.keys) << c.name;
  }
  // Without settings on the server, any wanted setting differs.
  EXPECT_EQ(ViewDiff(json::Object{{"module_config", json::Object{{"k", "v"}}}}, json::Object{}),
            std::vector<std::string>{"module_config"});
}

}  // namespace
}  // namespace oxvane::demo
