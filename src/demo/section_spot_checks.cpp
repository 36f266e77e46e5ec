// The spot checks of the finished workspace: a sample of what the earlier
// sections built, read back through the same API. Every expectation that
// holds gives a check line, every one that does not a problem; only a call a
// check cannot do without ends the run.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "demo/record_data.h"
#include "demo/record_ops.h"
#include "demo/seeder.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"

namespace oxvane::demo {

namespace {

// How long the hook check waits for the hook's write, and how often it looks.
constexpr std::chrono::seconds kHookWait{8};
// With a wait of 8 seconds and this pause, the hook check looks at most about 40 times, and fewer
// in practice because every read takes time of its own.
constexpr std::chrono::milliseconds kHookPoll{200};

// A lower bound, not an exact count: a table holding more records than this still passes, so
// records added by hand do no harm to the count check.
struct MinimumCount {
  std::string_view table;
  int64_t minimum;
};

// The tables in the order of their checks; the tables whose records are all
// built in expect that many, the others a fixed number.
std::vector<MinimumCount> MinimumCounts() {
  // The sizes come as size_t, and the braces of a MinimumCount reject a narrowing conversion to
  // int64_t, hence the explicit cast.
  auto n = [](auto span) { return static_cast<int64_t>(span.size()); };
  return {
      {"clients", n(Clients())},      {"people", n(People())}, {"projects", n(Projects())},
      {"tasks", n(Tasks())},          {"time_entries", 36},    {"invoices", 8},
      {"invoice_items", 14},          {"meetings", 18},        {"wiki_pages", n(WikiPages())},
      {"blog_posts", n(BlogPosts())}, {"contacts", 8},         {"services", 6},
  };
}

// Scans the built-in tasks and returns a reference to the first match. Nothing is returned after
// the loop, so this relies on Abortf not coming back: an unknown key ends the run.
const TaskData& TaskByKey(std::string_view key) {
  for (const TaskData& t : Tasks()) {
    if (t.key == key) return t;
  }
  Abortf("no demo task {}", Quote(key));
}

// Counts the built-in tasks of one project, not the server's. Endpoints compares the result for
// equality, so an extra task in that project fails there although RecordCounts would accept it.
int64_t TaskCountOf(std::string_view project) {
  int64_t n = 0;
  for (const TaskData& t : Tasks()) n += t.project == project ? 1 : 0;
  return n;
}

// Lets a message name a member the answer lacks: a null pointer prints as <nil> instead of being
// dereferenced.
std::string Plain(const json::Value* v) { return v != nullptr ? PlainText(*v) : "<nil>"; }

// Returns a reference into the record, so the record must outlive the result; do not pass a
// temporary. A column the record lacks reads as JSON null, which makes the expectation fail with a
// normal problem line.
const json::Value& Field(const json::Object& record, const Table& t, std::string_view column) {
  // Static, because the reference handed out below must stay valid after the call.
  static const json::Value kNull;
  const json::Value* v = record.if_contains(t.Key(column));
  return v != nullptr ? *v : kNull;
}

// A list of exactly `n` entries.
bool HasEntries(const json::Value& v, size_t n) { return v.is_array() && v.as_array().size() == n; }

// The number of entries of a list or an object (group counts come as either).
size_t Entries(const json::Value* v) {
  // A missing member, a number and an empty list all give 0, so callers can compare against a
  // threshold without testing for null first.
  if (v == nullptr) return 0;
  if (v->is_array()) return v->get_array().size();
  if (v->is_object()) return v->get_object().size();
  return 0;
}

// Borrows the seeder and its report and keeps no state of its own, so it must not outlive the
// seeder. Each check method writes its own lines and returns nothing, which lets the later checks
// go on after a problem.
class SpotChecker {
 public:
  explicit SpotChecker(Seeder& s) : s_(s), report_(s.report()) {}

  void Run();

 private:
  // A check line with the server value when it is the expected one (SameValue),
  // else the problem naming both.
  void Expect(std::string_view name, const json::Value& server, const json::Value& expected) {
    // SameValue takes the expected value first, the reverse of this method's own parameter order.
    // The values are swapped on purpose here, so keep that in mind when editing either call.
    if (SameValue(expected, server)) {
      report_.Check(name, PlainText(server));
    } else {
      report_.Problemf("ERWARTET: {} = {}, Server: {}", name, PlainText(expected),
                       PlainText(server));
    }
  }

  // Without a view ID the whole table is counted; with one, only the records that view lets
  // through.
  int64_t CountRecords(const Table& t, std::string_view view_id = {});
  void RecordCounts();
  void ComputedColumns();
  void SavedView();
  void Grouping();
  void Endpoints();
  void Hook();
  void EndpointModule();
  void Exports();

  Seeder& s_;
  Report& report_;
};

// Asks for a single record and reads the total from pageInfo.totalRows, so the cost of the
// transfer does not grow with the table. An answer without a numeric total ends the run, because
// the callers would have nothing to compare.
int64_t SpotChecker::CountRecords(const Table& t, std::string_view view_id) {
  std::string route = t.Route() + "/records?limit=1";
  // The route already carries a query, so the view is joined with & and not with a question mark.
  if (!view_id.empty()) route += "&view=" + http::QueryEscape(view_id);
  json::Value answer = s_.client().Get(route);
  const json::Value* info = Member(answer, "pageInfo");
  const json::Value* total = info != nullptr ? Member(*info, "totalRows") : nullptr;
  if (total == nullptr || !total->is_number()) {
    Abortf("GET /api/v1{}: the answer has no pageInfo.totalRows", route);
  }
  return total->to_number<int64_t>();
}

void SpotChecker::RecordCounts() {
  for (const MinimumCount& m : MinimumCounts()) {
    const Table& t = s_.table(m.table);
    const int64_t n = CountRecords(t);
    const std::string name = "Datensätze " + std::string(m.table);
    if (n >= m.minimum) {
      report_.Check(name, std::to_string(n));
    } else {
      // A shortfall writes two lines: this one keeps the table in its place in the list of checks,
      // the next one records the problem. With 30 of 36 time entries both name 30 and 36.
      report_.Check(name, fmt::format("FEHLER: {} statt mindestens {}", n, m.minimum));
      report_.Problemf("FEHLER: Tabelle {} hat {} Datensätze, erwartet mindestens {}", m.table, n,
                       m.minimum);
    }
  }
}

void SpotChecker::ComputedColumns() {
  const Table& clients = s_.table("clients");
  const Table& projects = s_.table("projects");
  const Table& invoices = s_.table("invoices");
  const Table& tasks = s_.table("tasks");
  // This client serves three expectations: its record must count exactly one project, its name
  // must be the one looked up by the project shop, and Exports searches the CSV for it. Moving
  // shop to another client breaks the first two.
  const ClientData& client = ClientNo(1);
  const TaskData& task = TaskByKey("shop-dev");

  // The records are kept in named locals because Field hands out references into them, used until
  // the end of the method.
  const json::Object c = GetRecord(s_, clients, RecId("clients", client.firm.key));
  const json::Object p = GetRecord(s_, projects, RecId("projects", "shop"));
  const json::Object inv = GetRecord(s_, invoices, RecId("invoices", "inv-shop-2"));
  const json::Object tk = GetRecord(s_, tasks, RecId("tasks", task.key));

  Expect("Rollup clients.project_count", Field(c, clients, "project_count"), 1);

  // A number, not a text that reads as one: the rollup must come back typed.
  const json::Value& hours = Field(p, projects, "logged_hours");
  // The type is tested first, so the conversion runs on numbers only. A text "12.5" is a problem
  // although it would print just like the number, and so is a plain 0.
  if (hours.is_number() && hours.to_number<double>() > 0) {
    report_.Check("Rollup projects.logged_hours",
                  fmt::format("{:.1f} h", hours.to_number<double>()));
  } else {
    report_.Problemf("ERWARTET: projects/shop.logged_hours > 0, Server: {}", PlainText(hours));
  }

  Expect("Lookup projects.Client", Field(p, projects, "client_name"),
         json::Value(client.firm.name));

  // Only a list of exactly four entries passes; a null field or a bare count of 4 does not. That
  // is why the check line can use a fixed text.
  const json::Value& team = Field(p, projects, "team");
  if (HasEntries(team, 4)) {
    report_.Check("Links projects.team", "4 Personen");
  } else {
    report_.Problemf("ERWARTET: projects/shop.team mit 4 Personen, Server: {}", PlainText(team));
  }

  // This total and the two items below are fixed figures for inv-shop-2. Changing the demo data of
  // that invoice means changing them here as well.
  Expect("Rollup invoices.total", Field(inv, invoices, "total"), 5610);

  const json::Value& items = Field(inv, invoices, "items");
  if (HasEntries(items, 2)) {
    report_.Check("Kind-Datensätze invoices.items", "2 Positionen");
  } else {
    report_.Problemf("ERWARTET: invoices/inv-shop-2.items mit 2 Positionen, Server: {}",
                     PlainText(items));
  }

  // The state is a literal, while the assignee below is derived from the built-in task:
  // reassigning shop-dev needs no edit here, but changing what its state works out to does.
  Expect("Formel tasks.state", Field(tk, tasks, "state"), "In progress");
  Expect("Lookup tasks.assignee_name", Field(tk, tasks, "assignee_name"),
         json::Value(PersonNo(task.assignee).name));
}

void SpotChecker::SavedView() {
  const Table& tasks = s_.table("tasks");
  const std::vector<json::Object> views = s_.client().ListOf(tasks.Route() + "/views", "views");
  // The name has to match the one SeedViews gives the view, otherwise nothing is found.
  const json::Object* view = FindByField(views, "name", "Open tasks");
  // With no such view there is nothing to compare, and the method leaves without writing a line.
  if (view == nullptr) return;
  const int64_t through = CountRecords(tasks, Str(*view, "id"));
  const int64_t all = CountRecords(tasks);
  // Both ends are excluded. With 30 tasks, 1 to 29 pass: 0 would mean that the filter matches
  // nothing, 30 that it has no effect. The demo tasks must therefore include some inside and some
  // outside the filter.
  if (through > 0 && through < all) {
    report_.Check("Ansicht tasks \"Open tasks\"", fmt::format("{} von {}", through, all));
  } else {
    report_.Problemf("ERWARTET: Ansicht \"Open tasks\" filtert (zwischen 1 und {}), Server: {}",
                     all - 1, through);
  }
}

void SpotChecker::Grouping() {
  const Table& projects = s_.table("projects");
  // The summary is a JSON object inside a query parameter, so its braces and quotes have to be
  // escaped.
  json::Value answer = s_.client().Get(projects.Route() + "/records?group_by=status&summary=" +
                                       http::QueryEscape(R"({"budget":"SUM"})"));
  const json::Value* groups = Member(answer, "groupCounts");
  const json::Value* summary = Member(answer, "summary");
  const json::Value* budget = summary != nullptr ? Member(*summary, "budget") : nullptr;
  // At least three groups are needed, and a budget sum that is not null. The amount itself is only
  // shown, so changed budgets do not fail this check.
  if (Entries(groups) > 2 && budget != nullptr && !budget->is_null()) {
    report_.Check("Gruppierung + Summe projects",
                  fmt::format("{} Gruppen, Budget {}", Entries(groups), PlainText(*budget)));
  } else {
    report_.Problemf("ERWARTET: Gruppierung nach status + Summe budget, Server: {} / {}",
                     Plain(groups), Plain(summary));
  }
}

void SpotChecker::Endpoints() {
  // Sent without credentials, since the endpoint is expected to answer anyone. The name in the
  // query must come back in the greeting, which shows that the script ran and read its parameter.
  const RawAnswer hello = s_.client().RawNoAuth("GET", "/scripts/demo/hello?name=Seed");
  if (hello.status == 200 && hello.body.find("Hello Seed!") != std::string::npos) {
    report_.Check("Custom Endpoint /scripts/demo/hello", "200, öffentlich");
  } else {
    report_.Problemf("FEHLER: GET /scripts/demo/hello -> {} {}", hello.status,
                     Cut(TrimSpace(hello.body), 200));
  }

  json::Value summary;
  const std::string route =
      "/scripts/demo/projects/" + http::PathEscape(RecId("projects", "shop")) + "/summary";
  // Try hands an error back as a value, so a failing endpoint becomes a problem line and the
  // remaining checks still run. The summary is read only in the branch without an error.
  if (std::optional<ApiError> err = s_.client().Try("GET", route, nullptr, &summary)) {
    report_.Problemf("FEHLER: Projekt-Zusammenfassung: {}", err->Text());
  } else {
    const json::Value* n = Member(summary, "tasks");
    // A count sent as 7.0 is compared as 7. A missing or non-numeric count becomes 0, which cannot
    // equal the expected number as long as shop has a built-in task.
    const int64_t got = n != nullptr && n->is_number()
                            ? static_cast<int64_t>(std::trunc(n->to_number<double>()))
                            : 0;
    const int64_t want = TaskCountOf("shop");
    if (got == want) {
      report_.Check(
          "Custom Endpoint Projekt-Zusammenfassung",
          fmt::format("{} Aufgaben, {} erledigt", Plain(n), Plain(Member(summary, "done"))));
    } else {
      report_.Problemf("ERWARTET: Projekt-Zusammenfassung shop mit {} Aufgaben, Server: {}", want,
                       PlainText(summary));
    }
  }

  // The project ID is a placeholder, since the request should be turned away before any summary is
  // built. Either refusal status is accepted, and only a different one writes a line.
  const RawAnswer anonymous = s_.client().RawNoAuth("GET", "/scripts/demo/projects/x/summary");
  if (anonymous.status != 401 && anonymous.status != 404) {
    report_.Problemf("ERWARTET: Projekt-Zusammenfassung ohne Anmeldung -> 401/404, Server: {}",
                     anonymous.status);
  }
}

// Sets a finished task back to review and waits for the record hook to finish
// it again; the hook runs after the answer, so its write is polled for.
void SpotChecker::Hook() {
  const Table& tasks = s_.table("tasks");
  const std::string path = RecordPath(tasks, RecId("tasks", "brand-guide"));
  const std::string status = tasks.Key("status");
  // Moving the task to Review gives the hook something to react to, and it makes the result
  // readable: a Done seen later must come from a write after this one.
  s_.client().Call("PATCH", path, json::Object{{status, "Review"}});
  // Counted from the end of the PATCH, on a clock that does not jump when the system time is
  // changed. The deadline is tested between reads, so a slow read can run past it.
  const auto deadline = std::chrono::steady_clock::now() + kHookWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Read anew on every turn, the first time without a pause, so a quick hook is noticed at once.
    const json::Object task = GetRecord(s_, tasks, RecId("tasks", "brand-guide"));
    const json::Value* v = task.if_contains(status);
    if (v != nullptr && v->is_string() && v->get_string() == "Done") {
      report_.Check("Event-Hook Auto-complete tasks", "Status wieder Done");
      // The task is Done again at this point, so the restoring PATCH below is not needed.
      return;
    }
    std::this_thread::sleep_for(kHookPoll);
  }
  // Leave the demo data as it was, whatever the hook did.
  s_.client().Call("PATCH", path, json::Object{{status, "Done"}});
  report_.Problem(
      "FEHLER: Event-Hook \"Auto-complete tasks\" hat die Aufgabe nicht auf Done gesetzt");
}

void SpotChecker::EndpointModule() {
  const Table& projects = s_.table("projects");
  const RawAnswer a = s_.client().Raw(
      "GET", "/endpoint-modules/table-summary/" + http::PathEscape(projects.id), nullptr, "");
  const std::string_view body = TrimSpace(a.body);
  // The status alone decides; the body is only quoted, shortened so that the line stays readable.
  if (a.status == 200) {
    report_.Check("Endpoint-Modul table-summary", Cut(body, 60));
  } else {
    report_.Problemf("FEHLER: Endpoint-Modul table-summary -> {} {}", a.status, Cut(body, 200));
  }
}

void SpotChecker::Exports() {
  const Table& clients = s_.table("clients");
  const RawAnswer csv = s_.client().Raw("GET", clients.Route() + "/records/export", nullptr, "");
  // The client's name must appear in the body, so an export with a header row but no records fails
  // despite its 200.
  if (csv.status == 200 && csv.body.find(ClientNo(1).firm.name) != std::string::npos) {
    report_.Check("CSV-Export clients", fmt::format("{} Bytes", csv.body.size()));
  } else {
    report_.Problemf("FEHLER: CSV-Export clients -> {}", csv.status);
  }

  const std::string source = "/datasources/" + http::PathEscape(s_.data_source_id());
  const RawAnswer schema = s_.client().Raw("GET", source + "/export-schema", nullptr, "");
  // The body must also parse as JSON; a 200 with some other page in it is a problem.
  if (schema.status == 200 && json::Parse(schema.body).ok()) {
    report_.Check("Schema-Export Demo", fmt::format("{} Bytes JSON", schema.body.size()));
  } else {
    report_.Problemf("FEHLER: Schema-Export -> {}", schema.status);
  }

  // The count is shown, not compared, as RecordCounts has already judged the table. An answer
  // without rows prints as <nil>.
  json::Value rows = s_.client().Call("POST", source + "/sql",
                                      json::Object{{"sql", "SELECT COUNT(*) AS n FROM tasks"}});
  report_.Check("SQL-Terminal", Plain(Member(rows, "rows")));
}

// Hook is the only step that changes a record. It comes after SavedView and Endpoints, whose task
// figures depend on the status, so they do not see the task while it is in Review.
void SpotChecker::Run() {
  RecordCounts();
  ComputedColumns();
  SavedView();
  Grouping();
  Endpoints();
  Hook();
  EndpointModule();
  Exports();
}

}  // namespace

void Seeder::SpotChecks() { SpotChecker(*this).Run(); }

}  // namespace oxvane::demo
