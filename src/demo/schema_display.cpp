/*
 * Brings the way tables are shown to a fixed target: display columns, display names, column
 * formats and column order. Each Ensure helper compares the target with the columns loaded in the
 * Table and, if they agree, only reports the object as unchanged. Otherwise it sends one PUT, adds
 * a created or updated line, and refreshes the Table so that later steps work on the server's new
 * state. Display names and formats are compared again after the refresh, and a difference is
 * recorded as a problem without ending the run.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "demo/schema_steps.h"
#include "lib/base/strings.h"

namespace oxvane::demo {

namespace {

json::Object Eur() {
  return json::Object{
      {"style", "currency"}, {"currency", "EUR"}, {"decimals", 2}, {"thousands_separator", true}};
}

// Builds the config of a "label" format from value and color pairs. The sequence of the pairs
// matters, because it becomes the "order" array: Planned/blue, Active/green gives colors {Planned:
// blue, Active: green} and order [Planned, Active].
json::Object LabelCfg(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  json::Object colors;
  json::Array order;
  for (const auto& [value, color] : pairs) {
    colors[value] = color;
    order.emplace_back(value);
  }
  return json::Object{{"colors", std::move(colors)}, {"order", std::move(order)}};
}

void EnsureDisplayColumn(Seeder& s, Table& t, std::string_view column) {
  const std::string label = fmt::format("{}.{}", t.name, column);
  // A missing flag, or one that is not a boolean, counts as not set and leads to the PUT; get_bool
  // is reached only after the type check.
  const json::Value* flag = t.Col(column).if_contains("is_display_column");
  if (flag != nullptr && flag->is_bool() && flag->get_bool()) {
    s.report().Add("Anzeigefeld", label, kUnchanged);
    return;
  }
  s.client().Call("PUT", t.Route() + "/display-column",
                  json::Object{{"column_id", t.ColId(column)}});
  s.report().Add("Anzeigefeld", label, kCreated);
  s.Refresh(t);
}

// Sets the name a column is shown under. The column itself is still addressed by `column`, before
// and after the change.
void EnsureDisplayName(Seeder& s, Table& t, std::string_view column, std::string_view name) {
  const std::string label = fmt::format("{}.{} = {}", t.name, column, name);
  if (Str(t.Col(column), "display_name") == name) {
    s.report().Add("Anzeigename", label, kUnchanged);
    return;
  }
  s.client().Call("PUT", t.ColumnRoute(column, "display-name"),
                  json::Object{{"display_name", name}});
  s.report().Add("Anzeigename", label, kCreated);
  s.Refresh(t);
  // Read after the refresh, so this is the name the server settled on. If it differs from the
  // wanted one, the run records both and goes on.
  std::string effective = t.Key(column);
  if (effective != name) {
    s.report().Problemf("ERWARTET: Anzeigename {}.{} = {}, Server: {}", t.name, column, Quote(name),
                        Quote(effective));
  }
}

// Sets a column's format together with its options. Formats without options leave `config` empty,
// and the empty object is still sent with the PUT.
void EnsureFormat(Seeder& s, Table& t, std::string_view column, std::string_view format,
                  const json::Object& config = {}) {
  const json::Object& col = t.Col(column);
  // Copied before the write, because the old format decides below whether the line counts as
  // created or updated.
  const std::string before = Str(col, "display_format");
  // Both parts must agree: the right format with other options, such as a date format changed from
  // "long" to "iso", is written again.
  if (before == format && IncludesKeys(config, col.if_contains("format_config"))) {
    s.report().Add("Format", fmt::format("{}.{} ({})", t.name, column, format), kUnchanged);
    return;
  }
  s.client().Call("PUT", t.ColumnRoute(column, "format"),
                  json::Object{{"display_format", format}, {"format_config", config}});
  // Leaving "plain" counts as created; a change from any other format, or of the options alone,
  // counts as updated.
  s.report().Add("Format", fmt::format("{}.{} ({})", t.name, column, format),
                 before == "plain" ? kCreated : kUpdated);
  s.Refresh(t);
  // Looked up again, since `col` was taken before the refresh and must not be used for the new
  // state.
  const json::Object& now = t.Col(column);
  const json::Value* server_config = now.if_contains("format_config");
  if (Str(now, "display_format") != format || !IncludesKeys(config, server_config)) {
    // Stands in when the server returns no config, so that the message can still print a value for
    // it.
    static const json::Value kNull;
    s.report().Problemf("ERWARTET: Format {}.{} = {} {}, Server: {} {}", t.name, column, format,
                        PlainText(config), Str(now, "display_format"),
                        PlainText(server_config != nullptr ? *server_config : kNull));
  }
}

// A missing or non-numeric position yields 0, so such columns sort along with those at position 0.
double Position(const json::Object& col) {
  const json::Value* p = col.if_contains("display_position");
  return p != nullptr && p->is_number() ? p->to_number<double>() : 0;
}

// Puts the named columns first, in the given order, and keeps the others behind them in their
// current order. With the current order id, title, state, status and the names title, status, the
// result is title, status, id, state.
void EnsureColumnOrder(Seeder& s, Table& t, const std::vector<std::string_view>& names) {
  std::vector<std::pair<double, std::string>> by_position;
  for (const auto& [name, col] : t.cols) by_position.emplace_back(Position(col), name);
  // The sort is stable, so columns with equal positions keep the order in which t.cols yields
  // them, and the comparison below does not vary between runs on the same data.
  std::stable_sort(by_position.begin(), by_position.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> current;
  for (auto& [pos, name] : by_position) current.push_back(std::move(name));

  std::vector<std::string> wanted(names.begin(), names.end());
  for (const std::string& name : current) {
    // Columns not named are appended rather than dropped, so the request lists the whole table.
    if (std::find(names.begin(), names.end(), name) == names.end()) wanted.push_back(name);
  }
  if (Join(current, ",") == Join(wanted, ",")) {
    s.report().Add("Spaltenfolge", t.name, kUnchanged);
    return;
  }
  json::Array ids;
  // The server takes ids, not names, in the final order. A listed name the table lacks makes the
  // two orders differ and so gets as far as this lookup.
  for (const std::string& name : wanted) ids.emplace_back(t.ColId(name));
  s.client().Call("PUT", t.Route() + "/column-order", json::Object{{"column_ids", std::move(ids)}});
  s.report().Add("Spaltenfolge", t.name, kUpdated);
  s.Refresh(t);
}

}  // namespace

// Applies all display settings of the demo tables. The tables are looked up before the first
// write, so an unknown name ends the run before anything here is changed. The references are
// shared by all steps below, which lets a refresh in one step serve the next step on the same
// table.
void EnsureDisplaySettings(Seeder& s) {
  Table& clients = s.table("clients");
  Table& people = s.table("people");
  Table& projects = s.table("projects");
  Table& tasks = s.table("tasks");
  Table& time_entries = s.table("time_entries");
  Table& invoices = s.table("invoices");
  Table& invoice_items = s.table("invoice_items");
  Table& meetings = s.table("meetings");
  Table& wiki_pages = s.table("wiki_pages");
  Table& blog_posts = s.table("blog_posts");
  Table& contacts = s.table("contacts");
  Table& services = s.table("services");

  EnsureDisplayColumn(s, clients, "name");
  EnsureDisplayColumn(s, people, "name");
  EnsureDisplayColumn(s, projects, "name");
  EnsureDisplayColumn(s, tasks, "title");
  EnsureDisplayColumn(s, time_entries, "description");
  EnsureDisplayColumn(s, invoices, "invoice_no");
  EnsureDisplayColumn(s, invoice_items, "description");
  EnsureDisplayColumn(s, meetings, "title");
  EnsureDisplayColumn(s, wiki_pages, "title");
  EnsureDisplayColumn(s, blog_posts, "title");
  EnsureDisplayColumn(s, contacts, "name");
  EnsureDisplayColumn(s, services, "name");

  // Only the shown name changes; the column order at the end still names this column client_name.
  EnsureDisplayName(s, projects, "client_name", "Client");

  // For label formats the pairs below fix both the colors and the order of the values, so moving a
  // line changes the config that is sent.
  EnsureFormat(s, clients, "industry", "label",
               LabelCfg({{"Food & Beverage", "amber"},
                         {"Retail", "green"},
                         {"Healthcare", "blue"},
                         {"Media", "purple"},
                         {"Energy", "yellow"},
                         {"Culture", "red"}}));
  EnsureFormat(s, clients, "email", "email");
  EnsureFormat(s, clients, "phone", "phone");
  EnsureFormat(s, clients, "website", "url");
  EnsureFormat(s, clients, "brand_color", "color");
  EnsureFormat(s, clients, "notes", "markdown");
  EnsureFormat(s, clients, "client_since", "date_format", {{"date_format", "long"}});
  EnsureFormat(s, clients, "hosting_storage_bytes", "data_size", {{"unit", "GB"}});
  EnsureFormat(s, clients, "website_button", "button",
               {{"label", "Open website"}, {"target", "_blank"}});
  EnsureFormat(s, clients, "budget_total", "number_format", Eur());
  EnsureFormat(s, people, "email", "email");
  EnsureFormat(s, people, "skills", "tags");
  EnsureFormat(s, people, "hourly_rate", "number_format", Eur());
  EnsureFormat(s, people, "bio", "markdown");
  EnsureFormat(
      s, projects, "status", "label",
      LabelCfg({{"Planned", "blue"}, {"Active", "green"}, {"On hold", "amber"}, {"Done", "gray"}}));
  EnsureFormat(s, projects, "budget", "number_format", Eur());
  EnsureFormat(s, projects, "description", "markdown");
  EnsureFormat(s, projects, "start_date", "date_format", {{"date_format", "iso"}});
  EnsureFormat(s, projects, "end_date", "date_format", {{"date_format", "iso"}});
  // One decimal for the summed hours of a project, while single time entries below show two.
  EnsureFormat(s, projects, "logged_hours", "number_format", {{"style", "plain"}, {"decimals", 1}});
  EnsureFormat(s, tasks, "status", "label",
               LabelCfg({{"Backlog", "gray"},
                         {"To do", "blue"},
                         {"In progress", "amber"},
                         {"Review", "purple"},
                         {"Done", "green"}}));
  EnsureFormat(
      s, tasks, "priority", "label",
      LabelCfg({{"Low", "gray"}, {"Medium", "blue"}, {"High", "orange"}, {"Urgent", "red"}}));
  EnsureFormat(s, tasks, "color", "color");
  EnsureFormat(s, tasks, "description", "markdown");
  EnsureFormat(s, time_entries, "started_at", "date_format",
               {{"date_format", "gb"}, {"time_format", "24h"}});
  EnsureFormat(s, time_entries, "duration_ms", "duration", {{"unit", "h"}});
  EnsureFormat(s, time_entries, "hours", "number_format", {{"style", "plain"}, {"decimals", 2}});
  EnsureFormat(
      s, invoices, "status", "label",
      LabelCfg({{"Draft", "gray"}, {"Sent", "blue"}, {"Paid", "green"}, {"Overdue", "red"}}));
  EnsureFormat(s, invoices, "issued_on", "date_format", {{"date_format", "long"}});
  EnsureFormat(s, invoices, "total", "number_format", Eur());
  EnsureFormat(s, invoices, "notes", "markdown");
  EnsureFormat(s, invoice_items, "unit_price", "number_format", Eur());
  EnsureFormat(s, invoice_items, "amount", "number_format", Eur());
  EnsureFormat(s, meetings, "starts_at", "date_format",
               {{"date_format", "iso"}, {"time_format", "24h"}});
  EnsureFormat(s, meetings, "ends_at", "date_format",
               {{"date_format", "iso"}, {"time_format", "24h"}});
  EnsureFormat(s, meetings, "notes", "markdown");
  EnsureFormat(s, wiki_pages, "document", "markdown");
  EnsureFormat(s, blog_posts, "body", "markdown");
  EnsureFormat(s, blog_posts, "tags", "tags");
  EnsureFormat(s, contacts, "email", "email");
  EnsureFormat(s, contacts, "phone", "phone");
  EnsureFormat(s, services, "hourly_rate", "number_format", Eur());

  // Columns left out here, such as description and color, follow after state in the order they
  // already have.
  EnsureColumnOrder(s, tasks,
                    {"title", "status", "priority", "project_id", "project_name", "assignee_id",
                     "start_date", "due_date", "progress", "state"});
  EnsureColumnOrder(
      s, projects,
      {"name", "client_id", "client_name", "status", "budget", "start_date", "end_date", "team"});
}

}  // namespace oxvane::demo
