// The saved views of the demo workspace: the default view of nine tables
// renamed and configured, seventeen further views beside them, of every view
// type. Views are found by name (a default view by its flag, so a renamed one
// gets its demo name back), created when missing and patched in exactly the
// keys that differ; views the demo does not know are left alone.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "demo/seeder.h"
#include "demo/view_diff.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"

namespace oxvane::demo {

namespace {

constexpr std::string_view kViewKind = "Ansicht";

// Serves both listing and creating. Patching uses a different route, /views/ followed by the
// view's ID.
std::string ViewsRoute(const Table& t) { return t.Route() + "/views"; }

// Filters, sorts, groupings and summaries name columns; the name is checked
// against the cached table, so a column the schema lacks ends the run early
// with a clear message instead of a refused view.
std::string ColName(const Table& t, std::string_view column) {
  // Called only for its check; the result is dropped because the definition needs the name, not
  // the column.
  t.Col(column);
  return std::string(column);
}

// One condition, such as {"col": "active", "op": "eq", "val": true}. The value keeps its JSON
// type, so flags are passed as booleans and not as text.
json::Object Leaf(const Table& t, std::string_view column, std::string_view op, json::Value val) {
  return json::Object{{"col", ColName(t, column)}, {"op", op}, {"val", std::move(val)}};
}
// Gives an object with the operator as its only key, such as {"and": [...]}. A group has the same
// type as a leaf, so groups can be nested. The nodes are copied because the elements of an
// initializer list are const.
json::Object Group(std::string_view op, std::initializer_list<json::Object> nodes) {
  json::Array list;
  for (const json::Object& n : nodes) list.emplace_back(n);
  return json::Object{{op, std::move(list)}};
}
// A list with a single entry, since the key takes a list of sorts. With desc set, the largest or
// latest value comes first.
json::Array SortBy(const Table& t, std::string_view column, bool desc) {
  return json::Array{json::Object{{"col", ColName(t, column)}, {"desc", desc}}};
}
json::Array GroupBy(const Table& t, std::string_view column) {
  return json::Array{ColName(t, column)};
}
// Maps column names to functions, such as {"budget": "SUM"}. Naming a column twice keeps only the
// last function.
json::Object Summaries(const Table& t,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> s) {
  json::Object out;
  for (const auto& [column, fn] : s) out[ColName(t, column)] = fn;
  return out;
}
// Module settings: setting key to the ID of a named column.
json::Object ColumnIds(const Table& t,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> refs) {
  json::Object out;
  // Mind the order of each pair: the setting comes first, the column second. Unlike filters and
  // sorts, which use names, module settings hold column IDs, so {"title_column_id", "name"} stores
  // the ID of the column name.
  for (const auto& [key, column] : refs) out[key] = t.ColId(column);
  return out;
}

// A starting point: the callers add filters, sorts and the like as further top-level keys.
json::Object Grid() { return json::Object{{"view_type", "grid"}}; }
// For the other view types the settings go one level down, into module_config. PatchView therefore
// sees them as a single key.
json::Object ModuleView(std::string_view type, json::Object config) {
  return json::Object{{"view_type", type}, {"module_config", std::move(config)}};
}

std::string ViewId(const json::Object& v) { return Str(v, "id"); }

// Brings the existing view `have` to `want`, writing only the keys that differ.
std::string PatchView(Seeder& s, const std::string& label, const json::Object& have,
                      const json::Object& want) {
  // The wanted definition goes first; the keys returned are looked up in it below, so they must be
  // keys of want.
  const std::vector<std::string> keys = ViewDiff(want, have);
  const std::string id = ViewId(have);
  // Nothing differs, so no request is sent and the view is reported as unchanged.
  if (keys.empty()) {
    s.report().Add(kViewKind, label, kUnchanged);
    return id;
  }
  json::Object body;
  // Each differing key is sent with its whole wanted value. If one column ID in module_config has
  // changed, the complete module_config is written, not just that entry.
  for (const std::string& k : keys) body[k] = want.at(k);
  json::Value answer = s.client().Call("PATCH", "/views/" + http::PathEscape(id), body);
  s.report().Add(kViewKind, fmt::format("{} [{}]", label, Join(keys, ", ")), kUpdated);
  // The answer is compared again, which catches a setting the server accepted but did not store as
  // asked. An answer that is not an object is treated as an empty view. Differences are reported
  // and the run goes on.
  const std::vector<std::string> left =
      ViewDiff(want, answer.is_object() ? answer.get_object() : json::Object{});
  if (!left.empty()) {
    s.report().Problemf("ERWARTET: Ansicht {} nach dem Ändern abweichend in {}", label,
                        Join(left, ", "));
  }
  return id;
}

// Fetches the table's views on each call, so views created earlier in the same run are seen. The
// name is the identity: if someone renames a demo view, the next run finds no match and creates it
// again beside the renamed one.
std::string EnsureView(Seeder& s, const Table& t, std::string_view name, const json::Object& def) {
  const std::string label = t.name + ": " + std::string(name);
  const std::vector<json::Object> views = s.client().ListOf(ViewsRoute(t), "views");
  if (const json::Object* have = FindByField(views, "name", name)) {
    // The name is not part of def and needs no comparison, since the view was found by it.
    return PatchView(s, label, *have, def);
  }
  // On creation the name and the whole definition go out in one request, so the view does not
  // exist half configured in between.
  json::Object body{{"name", name}};
  for (const auto& kv : def) body[kv.key()] = kv.value();
  json::Value answer = s.client().Call("POST", ViewsRoute(t), body);
  s.report().Add(kViewKind, fmt::format("{} ({})", label, Str(def, "view_type")), kCreated);
  const json::Object created = answer.is_object() ? answer.get_object() : json::Object{};
  // The same second look as after a patch: what the server returned must show every wanted
  // setting.
  const std::vector<std::string> left = ViewDiff(def, created);
  if (!left.empty()) {
    s.report().Problemf("ERWARTET: Ansicht {} nach dem Anlegen abweichend in {}", label,
                        Join(left, ", "));
  }
  return ViewId(created);
}

// Finds the view by its flag and adds the demo name to the wanted keys, so a renamed default view
// is patched back instead of duplicated. It never creates one: a table without a default view ends
// the run.
std::string EnsureDefaultView(Seeder& s, const Table& t, std::string_view name,
                              const json::Object& def) {
  const std::vector<json::Object> views = s.client().ListOf(ViewsRoute(t), "views");
  const json::Object* current = nullptr;
  for (const json::Object& v : views) {
    // Only a boolean true counts; a missing flag or one of another type is passed over.
    const json::Value* flag = v.if_contains("is_default");
    if (flag != nullptr && flag->is_bool() && flag->get_bool()) {
      // Points into the list above, which must stay alive and unchanged until PatchView is done.
      current = &v;
      break;
    }
  }
  if (current == nullptr) Abortf("table {} has no default view", t.name);
  // Here the name belongs to the comparison, unlike in EnsureView, because the view was not found
  // by it.
  json::Object want{{"name", name}};
  for (const auto& kv : def) want[kv.key()] = kv.value();
  return PatchView(s, t.name + ": " + std::string(name) + " (Standard)", *current, want);
}

}  // namespace

// Each block builds the wanted definition as JSON and hands it to one of the two ensure functions,
// which compare it with the server. Changing a definition here therefore updates existing
// workspaces on the next run, while changing a name passed to EnsureView leaves the old view
// behind and creates a new one.
void Seeder::SeedViews() {
  // Every table first, so a missing one ends the step before any view is written.
  const Table& clients = table("clients");
  const Table& people = table("people");
  const Table& projects = table("projects");
  const Table& tasks = table("tasks");
  const Table& time_entries = table("time_entries");
  const Table& invoices = table("invoices");
  const Table& meetings = table("meetings");
  const Table& wiki = table("wiki_pages");
  const Table& blog = table("blog_posts");
  const Table& contacts = table("contacts");
  Seeder& s = *this;

  // clients
  {
    json::Object all = Grid();
    all["sorts"] = SortBy(clients, "name", false);
    EnsureDefaultView(s, clients, "All clients", all);

    json::Object active = Grid();
    active["filters"] = Group("and", {Leaf(clients, "active", "eq", true)});
    active["sorts"] = SortBy(clients, "client_since", false);
    active["summaries"] =
        Summaries(clients, {{"budget_total", "SUM"}, {"hosting_storage_bytes", "SUM"}});
    // The columns are given by ID, whereas the filter, sort and summaries above use names. Five
    // are listed as visible; notes is listed too, but hidden.
    json::Array columns;
    for (std::string_view c : {"name", "industry", "email", "website_button", "budget_total"}) {
      columns.emplace_back(json::Object{{"column_id", clients.ColId(c)}, {"visible", true}});
    }
    columns.emplace_back(json::Object{{"column_id", clients.ColId("notes")}, {"visible", false}});
    active["columns"] = std::move(columns);
    EnsureView(s, clients, "Active clients", active);

    EnsureView(s, clients, "Client cards",
               ModuleView("cms", ColumnIds(clients, {{"image_column_id", "logo"},
                                                     {"title_column_id", "name"},
                                                     {"teaser_column_id", "notes"}})));
  }

  // people
  {
    EnsureDefaultView(s, people, "Team",
                      ModuleView("cms", ColumnIds(people, {{"image_column_id", "avatar"},
                                                           {"title_column_id", "name"},
                                                           {"teaser_column_id", "role"}})));
    json::Object rates = Grid();
    rates["sorts"] = SortBy(people, "hourly_rate", true);
    // An average, as adding up rates says nothing: 80 and 120 give 100 and not 200.
    rates["summaries"] = Summaries(people, {{"hourly_rate", "AVG"}});
    EnsureView(s, people, "Rates", rates);
  }

  // projects
  {
    json::Object all = Grid();
    all["sorts"] = SortBy(projects, "start_date", false);
    all["summaries"] = Summaries(projects, {{"budget", "SUM"}});
    EnsureDefaultView(s, projects, "All projects", all);

    json::Object by_status = Grid();
    by_status["sorts"] = SortBy(projects, "budget", true);
    by_status["group_by"] = GroupBy(projects, "status");
    by_status["summaries"] = Summaries(projects, {{"budget", "SUM"}, {"logged_hours", "SUM"}});
    EnsureView(s, projects, "By status", by_status);

    EnsureView(
        s, projects, "Project board",
        ModuleView("kanban", ColumnIds(projects, {{"swimlane_column_id", "status"},
                                                  {"title_column_id", "name"},
                                                  {"description_column_id", "client_name"}})));

    // Built in a variable because default_zoom is a plain setting and not a column, so it cannot
    // go through ColumnIds.
    json::Object roadmap = ColumnIds(projects, {{"start_column_id", "start_date"},
                                                {"end_column_id", "end_date"},
                                                {"title_column_id", "name"},
                                                {"group_column_id", "client_name"},
                                                {"color_column_id", "status"}});
    roadmap["default_zoom"] = "quarter";
    EnsureView(s, projects, "Roadmap", ModuleView("gantt", std::move(roadmap)));

    EnsureView(s, projects, "Project cards",
               ModuleView("cms", ColumnIds(projects, {{"image_column_id", "cover"},
                                                      {"title_column_id", "name"},
                                                      {"teaser_column_id", "description"}})));
  }

  // tasks
  {
    // The column sort_order is bound here as well, which the project board has no counterpart for.
    EnsureDefaultView(
        s, tasks, "Task board",
        ModuleView("kanban", ColumnIds(tasks, {{"swimlane_column_id", "status"},
                                               {"order_column_id", "sort_order"},
                                               {"title_column_id", "title"},
                                               {"description_column_id", "project_name"},
                                               {"label_column_id", "priority"}})));

    // Besides the dates this binds the parent and predecessor columns of the tasks, so the chart
    // can draw subtasks and dependencies. The colour comes from a column of its own, while the
    // roadmap takes it from the status.
    json::Object schedule = ColumnIds(tasks, {{"start_column_id", "start_date"},
                                              {"end_column_id", "due_date"},
                                              {"title_column_id", "title"},
                                              {"group_column_id", "project_name"},
                                              {"parent_column_id", "parent_id"},
                                              {"predecessor_column_id", "predecessor_id"},
                                              {"progress_column_id", "progress"},
                                              {"color_column_id", "color"}});
    // Several columns in one setting: a single text with the IDs joined by a comma and no space,
    // not a JSON list.
    schedule["extra_column_ids"] = tasks.ColId("assignee_name") + "," + tasks.ColId("status");
    // Written as text and not as a boolean, unlike the flags in sorts and columns.
    schedule["show_duration"] = "true";
    schedule["default_zoom"] = "month";
    EnsureView(s, tasks, "Schedule", ModuleView("gantt", std::move(schedule)));

    json::Object open = Grid();
    // Both parts must hold: not Done, and High or Urgent. A High task in Review is shown, an
    // Urgent one that is Done is not, nor is an open task of any other priority. The spot checks
    // look this view up by name and expect it to let through some tasks but not all.
    open["filters"] = Group("and", {Leaf(tasks, "status", "neq", "Done"),
                                    Group("or", {Leaf(tasks, "priority", "eq", "High"),
                                                 Leaf(tasks, "priority", "eq", "Urgent")})});
    open["sorts"] = SortBy(tasks, "due_date", false);
    open["group_by"] = GroupBy(tasks, "status");
    open["summaries"] = Summaries(tasks, {{"estimate_hours", "SUM"}, {"progress", "AVG"}});
    EnsureView(s, tasks, "Open tasks", open);

    EnsureView(s, tasks, "Deadlines",
               ModuleView("calendar", ColumnIds(tasks, {{"start_column_id", "start_date"},
                                                        {"end_column_id", "due_date"},
                                                        {"title_column_id", "title"}})));
  }

  // time_entries
  {
    json::Object sheet = Grid();
    sheet["sorts"] = SortBy(time_entries, "started_at", true);
    sheet["summaries"] = Summaries(time_entries, {{"hours", "SUM"}, {"duration_ms", "SUM"}});
    EnsureDefaultView(s, time_entries, "Timesheet", sheet);

    json::Object billable = Grid();
    billable["filters"] = Group("and", {Leaf(time_entries, "billable", "eq", true)});
    // The filter leaves only billable entries, so this grouping yields a single group, with its
    // hours summed.
    billable["group_by"] = GroupBy(time_entries, "billable");
    billable["summaries"] = Summaries(time_entries, {{"hours", "SUM"}});
    // A number at the top level of the view, next to the filters, not a module setting.
    billable["page_size"] = 25;
    EnsureView(s, time_entries, "Billable hours", billable);
  }

  // invoices
  {
    json::Object all = Grid();
    all["sorts"] = SortBy(invoices, "issued_on", true);
    EnsureDefaultView(s, invoices, "All invoices", all);

    json::Object unpaid = Grid();
    // This has to be "or": an invoice has one status, so "and" would match none.
    unpaid["filters"] = Group(
        "or", {Leaf(invoices, "status", "eq", "Sent"), Leaf(invoices, "status", "eq", "Overdue")});
    unpaid["sorts"] = SortBy(invoices, "due_on", false);
    EnsureView(s, invoices, "Unpaid", unpaid);

    // The template is ensured here when this run has not done so yet, so its
    // report line stands just before the view that needs it.
    json::Object pdfs{{"template_id", InvoiceTemplateId()}};
    // Set one by one because the object starts from the template, but the values are column IDs
    // just as ColumnIds would give them.
    pdfs["title_column_id"] = invoices.ColId("client_name");
    pdfs["description_column_id"] = invoices.ColId("status");
    EnsureView(s, invoices, "Invoice PDFs", ModuleView("documents", std::move(pdfs)));
  }

  // meetings
  {
    EnsureDefaultView(s, meetings, "Meeting calendar",
                      ModuleView("calendar", ColumnIds(meetings, {{"start_column_id", "starts_at"},
                                                                  {"end_column_id", "ends_at"},
                                                                  {"title_column_id", "title"}})));
    // Fixed to the run day when written; a run on a later day moves it on.
    json::Object upcoming = Grid();
    // The day is stored as a fixed value in the filter. On the next day the filters are the key
    // that differs, so PatchView sends them and leaves matching keys alone.
    upcoming["filters"] = Group(
        "and", {Leaf(meetings, "starts_at", "gte", json::Value(std::string_view(clock().Day(0))))});
    upcoming["sorts"] = SortBy(meetings, "starts_at", false);
    EnsureView(s, meetings, "Upcoming", upcoming);
  }

  // wiki_pages
  {
    // The tree of pages comes from the parent column and the order among them from sort_order, the
    // same column the grid below sorts by.
    EnsureDefaultView(
        s, wiki, "Company wiki",
        ModuleView("wiki", ColumnIds(wiki, {{"title_column_id", "title"},
                                            {"document_column_id", "document"},
                                            {"parent_column_id", "parent_id"},
                                            {"order_column_id", "sort_order"},
                                            {"attachments_column_id", "attachments"}})));
    json::Object pages = Grid();
    pages["sorts"] = SortBy(wiki, "sort_order", false);
    EnsureView(s, wiki, "All pages", pages);
  }

  // blog_posts
  {
    EnsureDefaultView(s, blog, "Blog",
                      ModuleView("cms", ColumnIds(blog, {{"image_column_id", "cover"},
                                                         {"title_column_id", "title"},
                                                         {"teaser_column_id", "teaser"}})));
    json::Object drafts = Grid();
    drafts["filters"] = Group("and", {Leaf(blog, "published", "eq", false)});
    EnsureView(s, blog, "Drafts", drafts);
  }

  // contacts: its default view stays as the import left it.
  {
    // Only an additional view is ensured for this table. A call to EnsureDefaultView here would
    // overwrite the settings the import made.
    json::Object newsletter = Grid();
    newsletter["filters"] = Group("and", {Leaf(contacts, "newsletter", "eq", true)});
    newsletter["sorts"] = SortBy(contacts, "company", false);
    EnsureView(s, contacts, "Newsletter", newsletter);
  }
}

}  // namespace oxvane::demo
