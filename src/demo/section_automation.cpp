/*
 * Sets up the scripts, endpoints, hooks, SQL snippets and invoice template of the demo workspace.
 * Most objects go through Upsert, which creates a missing one, patches one that differs and leaves
 * the rest alone; hooks are only looked for and created. SeedAutomation drives the steps: a script
 * comes before the endpoint or hook that needs its ID, and table IDs are written into script code
 * before it is sent. The invoice template can also be asked for by its ID at any time, and is then
 * ensured on the first request and remembered. Tables and the data source must already be known to
 * the seeder.
 */
#include <string>
#include <string_view>
#include <vector>

#include "demo/names.h"
#include "demo/seeder.h"
#include "lib/base/strings.h"

namespace oxvane::demo {

namespace {

constexpr std::string_view kScriptsRoute = "/scripts-admin";
constexpr std::string_view kEndpointsRoute = "/scripts-admin/endpoints";
constexpr std::string_view kHooksRoute = "/scripts-admin/hooks";
constexpr std::string_view kTemplatesRoute = "/document-templates-admin";

std::string HelloScript() {
  // A JSON string is a valid JavaScript string literal.
  const std::string fallback = json::Write(json::Value("from " + std::string(kAgencyName)));
  return "// Greets the caller by the query parameter \"name\": the demo's public endpoint.\n"
         "const name = request.query.name;\n"
         "const who = typeof name === \"string\" && name !== \"\" ? name : " +
         fallback +
         ";\n"
         "return { message: \"Hello \" + who + \"!\", served_by: \"Oxvane script engine\" };\n";
}

// "{{projects}}" and "{{tasks}}" stand for the table IDs of this instance.
constexpr std::string_view kProjectSummaryScript =
    "// Sums up one project for signed-in callers: its status and how many of its tasks are "
    "done.\n"
    "const id = request.params.id;\n"
    "const project = oxvane.getRecord(\"{{projects}}\", id);\n"
    "if (!project) {\n"
    "  response.status(404).json({ error: \"project not found\" });\n"
    "  return;\n"
    "}\n"
    "const tasks = oxvane.query(\"{{tasks}}\", { filter: { project_id: id }, limit: 500 });\n"
    "let done = 0;\n"
    "for (const task of tasks) {\n"
    "  if (task.status === \"Done\") done++;\n"
    "}\n"
    "return {\n"
    "  project: project.name,\n"
    "  status: project.status,\n"
    "  tasks: tasks.length,\n"
    "  done: done,\n"
    "  open: tasks.length - done,\n"
    "};\n";

// The hook's own write fires no hooks, so it never runs again on its change.
constexpr std::string_view kAutoCompleteScript =
    "// Marks a task as done once its progress reaches 100 percent.\n"
    "const task = event.record;\n"
    "if (!task) return;\n"
    "if (Number(task.progress) >= 100 && task.status !== \"Done\") {\n"
    "  oxvane.updateRecord(event.table.id, task.id, { status: \"Done\" });\n"
    "  log(\"task \" + task.title + \" completed\");\n"
    "}\n";

// The comparison is strict, so an invoice due today is not listed yet. The inner join leaves out
// invoices without a client. date('now') is SQLite's function, which fits the SQLite data source
// the snippet is stored under.
constexpr std::string_view kOverdueInvoicesSQL =
    "SELECT i.invoice_no, c.name AS client, i.status, i.due_on\n"
    "FROM invoices i\n"
    "JOIN clients c ON c.id = i.client_id\n"
    "WHERE i.status IN ('Sent', 'Overdue') AND i.due_on < date('now')\n"
    "ORDER BY i.due_on";

// Rounding comes after the sum: two entries of 1.24 hours give 2.48 and show as 2.5, while
// rounding each one first would give 2.4.
constexpr std::string_view kHoursPerPersonSQL =
    "SELECT p.name, ROUND(SUM(t.hours), 1) AS hours\n"
    "FROM time_entries t\n"
    "JOIN people p ON p.id = t.person_id\n"
    "GROUP BY p.name\n"
    "ORDER BY hours DESC";

// Only the agency's name and address are filled in here. The {{ }} and {% %} marks stay in the
// text and use the column names of the invoices table, among them the computed ones
// EnsureRelations adds: client_name, project_name, items and total. Renaming such a column means
// changing this text as well.
std::string InvoiceTemplate() {
  std::string html =
      "<!DOCTYPE html>\n"
      "<html>\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<style>\n"
      "body { font-family: Helvetica, Arial, sans-serif; margin: 48px; color: #1f2933; }\n"
      "h1 { font-size: 30px; margin: 12px 0 6px; }\n"
      ".muted { color: #7b8794; }\n"
      "table { width: 100%; border-collapse: collapse; margin-top: 24px; }\n"
      "th, td { padding: 8px 10px; border-bottom: 1px solid #e4e7eb; text-align: left; }\n"
      ".num { text-align: right; }\n"
      ".total { font-size: 18px; font-weight: bold; }\n"
      ".badge { display: inline-block; padding: 2px 10px; border-radius: 10px; "
      "background: #f0b429; color: #fff; }\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<p class=\"muted\">";
  html += kAgencyName;
  html += " · ";
  html += kAgencyAddress;
  html +=
      "</p>\n"
      "<h1>Invoice #{{ invoice_no }}</h1>\n"
      "<span class=\"badge\">{{ status }}</span>\n"
      "<p><strong>{{ client_name }}</strong><br>Project: {{ project_name }}</p>\n"
      "<p class=\"muted\">Issued on {{ issued_on }} · due on {{ due_on }}</p>\n"
      "<table>\n"
      "<tr><th>Description</th><th class=\"num\">Qty</th><th class=\"num\">Unit price</th>"
      "<th class=\"num\">Amount</th></tr>\n"
      "{% for item in items %}"
      "<tr><td>{{ item.description }}</td><td class=\"num\">{{ item.quantity }}</td>"
      "<td class=\"num\">{{ item.unit_price|floatformat:2 }} EUR</td>"
      "<td class=\"num\">{{ item.amount|floatformat:2 }} EUR</td></tr>\n"
      "{% endfor %}"
      "<tr class=\"total\"><td colspan=\"3\">Total</td>"
      "<td class=\"num\">{{ total|floatformat:2 }} EUR</td></tr>\n"
      "</table>\n"
      "<div>{{ notes }}</div>\n"
      "</body>\n"
      "</html>\n";
  return html;
}

// Replaces each occurrence from left to right. `from` must not be empty, because an empty text is
// found at every position and the loop would never end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What ensuring one object did.
struct Outcome {
  std::string id;
  // A view that owns no text: it is set from the report's status constants and must not be pointed
  // at a temporary string.
  std::string_view status;
  std::vector<std::string> keys;  // of an update: the keys that differed
};

// The ensure step of an object that `have` holds as the server knows it (null:
// missing): a missing one is POSTed to `collection`; one whose compared keys
// differ gets the whole of `want` by PATCH at `collection`/{id}.
Outcome Upsert(Seeder& s, std::string_view collection, const json::Object* have,
               const json::Object& want) {
  // Nothing to compare with, so `keys` stays empty and the report line shows the bare name.
  if (have == nullptr) {
    json::Value created = s.client().Call("POST", collection, json::Value(want));
    return {Str(created, "id"), kCreated, {}};
  }
  // Starts out as unchanged; the status turns to updated only if the comparison finds at least one
  // differing key.
  Outcome out{Str(*have, "id"), kUnchanged, DiffFields(want, *have)};
  if (!out.keys.empty()) {
    s.client().Call("PATCH", std::string(collection) + "/" + out.id, json::Value(want));
    out.status = kUpdated;
  }
  return out;
}

// `name`, followed by " [k1, k2]" when an update changed keys.
std::string WithKeys(std::string_view name, const Outcome& o) {
  // A created object has no keys either, so only updates get the bracketed list, for example
  // "Project summary [code]".
  if (o.keys.empty()) return std::string(name);
  return fmt::format("{} [{}]", name, Join(o.keys, ", "));
}

// The name identifies the script. If its code or enabled flag is found to differ, the demo's
// version is sent again; under a new name, a second script is created and the old one stays. The
// returned ID is what endpoints and hooks are bound to.
std::string EnsureScript(Seeder& s, std::string_view name, std::string_view code) {
  const json::Object want{{"name", name}, {"code", code}, {"enabled", true}};
  const std::vector<json::Object> scripts = s.client().ListOf(kScriptsRoute, "scripts");
  Outcome o = Upsert(s, kScriptsRoute, FindByField(scripts, "name", name), want);
  s.report().Add("Skript", WithKeys(name, o), o.status);
  return o.id;
}

void EnsureEndpoint(Seeder& s, std::string_view method, std::string_view path_pattern,
                    std::string_view script_id, std::string_view auth_mode) {
  const json::Object want{{"method", method},
                          {"path_pattern", path_pattern},
                          {"script_id", script_id},
                          {"auth_mode", auth_mode}};
  const json::Object* found = nullptr;
  // Kept in a named vector because `found` points into it and is still used by Upsert after the
  // loop.
  const std::vector<json::Object> endpoints = s.client().ListOf(kEndpointsRoute, "endpoints");
  for (const json::Object& e : endpoints) {
    // Method and path together identify an endpoint. The script and the auth mode are not part of
    // the match, so a change in either updates the existing endpoint instead of adding another.
    if (Str(e, "method") == method && Str(e, "path_pattern") == path_pattern) {
      found = &e;
      break;
    }
  }
  Outcome o = Upsert(s, kEndpointsRoute, found, want);
  s.report().Add("Endpunkt", fmt::format("{} /api/v1/scripts{}", method, path_pattern), o.status);
}

// A binding is matched on event, table and script together and never changed:
// one found is done, whatever its position.
void EnsureHook(Seeder& s, std::string_view event_name, const Table& table,
                std::string_view script_id) {
  const std::string label = fmt::format("{} auf {}", event_name, table.name);
  for (const json::Object& h : s.client().ListOf(kHooksRoute, "hooks")) {
    if (Str(h, "event_name") == event_name && Str(h, "meta_table_id") == table.id &&
        Str(h, "script_id") == script_id) {
      s.report().Add("Hook", label, kUnchanged);
      return;
    }
  }
  s.client().Call("POST", kHooksRoute,
                  json::Object{{"event_name", event_name},
                               {"meta_table_id", table.id},
                               {"script_id", script_id},
                               {"position", 0}});
  s.report().Add("Hook", label, kCreated);
}

void EnsureSQLSnippet(Seeder& s, std::string_view name, std::string_view sql) {
  // The route contains the data source's ID, so EnsureDataSource must have run before.
  const std::string base = "/datasources/" + s.data_source_id() + "/sql-snippets";
  const std::vector<json::Object> snippets = s.client().ListOf(base, "snippets");
  Outcome o = Upsert(s, base, FindByField(snippets, "name", name),
                     json::Object{{"name", name}, {"sql", sql}});
  s.report().Add("SQL-Snippet", name, o.status);
}

}  // namespace

std::string Seeder::InvoiceTemplateId() {
  // Later calls return here without a request or a second report line.
  if (!invoice_template_id_.empty()) return invoice_template_id_;
  const Table& invoices = table("invoices");
  const json::Object want{{"name", "Invoice"},
                          {"table_id", invoices.id},
                          {"is_public", false},
                          {"content", InvoiceTemplate()}};
  const std::vector<json::Object> templates = client_.ListOf(kTemplatesRoute, "templates");
  // The list leaves the content out; the template itself carries it.
  json::Value full;
  // Stays null when the list has no template of that name, which makes Upsert create it. Otherwise
  // it points into `full`, which is declared outside the block so that it lives until Upsert is
  // done.
  const json::Object* have = nullptr;
  if (const json::Object* listed = FindByField(templates, "name", "Invoice")) {
    // Comparing with the list entry would not work, as `want` includes the content and the entry
    // lacks it; this costs one more request per run.
    full = client_.Get(std::string(kTemplatesRoute) + "/" + Str(*listed, "id"));
    if (!full.is_object()) {
      Abortf("GET /api/v1{}/{}: the answer is not an object", kTemplatesRoute, Str(*listed, "id"));
    }
    have = &full.get_object();
  }
  Outcome o = Upsert(*this, kTemplatesRoute, have, want);
  invoice_template_id_ = o.id;
  report_.Add("Dokumentvorlage", WithKeys("Invoice", o), o.status);
  return invoice_template_id_;
}

void Seeder::SeedAutomation() {
  const Table& projects = table("projects");
  const Table& tasks = table("tasks");

  const std::string hello = EnsureScript(*this, "Hello endpoint", HelloScript());
  EnsureEndpoint(*this, "GET", "/demo/hello", hello, "public");

  // The IDs go in before EnsureScript compares the code. Compared with the placeholders still in
  // it, the stored script would differ on every run.
  const std::string summary_code =
      ReplaceAll(ReplaceAll(std::string(kProjectSummaryScript), "{{projects}}", projects.id),
                 "{{tasks}}", tasks.id);
  const std::string summary = EnsureScript(*this, "Project summary", summary_code);
  EnsureEndpoint(*this, "GET", "/demo/projects/:id/summary", summary, "authenticated");

  const std::string complete = EnsureScript(*this, "Auto-complete tasks", kAutoCompleteScript);
  // One script serves both events, so a task that is created with a progress of 100 is completed
  // just like one that reaches it later.
  EnsureHook(*this, "record.created", tasks, complete);
  EnsureHook(*this, "record.updated", tasks, complete);

  EnsureSQLSnippet(*this, "Overdue invoices", kOverdueInvoicesSQL);
  EnsureSQLSnippet(*this, "Hours per person", kHoursPerPersonSQL);

  // The returned ID is not needed here; the call makes sure the template exists even if nothing
  // has asked for it before.
  InvoiceTemplateId();
}

}  // namespace oxvane::demo
