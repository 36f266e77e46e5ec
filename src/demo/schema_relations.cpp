/*
 * Adds the demo tables' columns that are created through a route for their own kind, from foreign
 * keys to formulas, and reports those that differ from what is wanted. A small function for each
 * kind builds the request body and a test for the column as the server shows it. EnsureComputed
 * takes both and does the calls, the report lines and the cache refresh. EnsureRelations applies
 * them to the whole schema, foreign keys first, because lookups, rollups and child records send
 * the IDs of foreign key columns read from the cached tables. A second run over a matching schema
 * sends no POST or PUT.
 */
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo/schema_steps.h"
#include "metastore/field_kind.h"

namespace oxvane::demo {

namespace {

using ColumnTest = std::function<bool(const json::Object& col)>;

// An existing column of the wanted kind is changed through this PUT route
// segment ("lookup", "formula", ...) with the given body; kinds without one
// cannot be changed through the API.
struct Repair {
  std::string route_segment;
  // Sent as it is: the "name" key is added only to the body of a creation.
  json::Object body;
};

// A missing key or a value that is not a string gives false, so an answer of unexpected shape
// fails the column's test instead of throwing.
bool TextIs(const json::Object& col, std::string_view key, std::string_view want) {
  const json::Value* v = col.if_contains(key);
  return v != nullptr && v->is_string() && v->get_string() == want;
}

// Only a JSON true counts; a missing key, the number 1 or the text "true" gives false.
bool IsTrue(const json::Object& col, std::string_view key) {
  const json::Value* v = col.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The outcome depends on the cached column: a passing test changes nothing, a failing one leads to
// a PUT when there is a repair and to a reported problem when there is none, and a missing column
// is created. The cache of `t` must therefore be current on entry.
void EnsureComputed(Seeder& s, Table& t, std::string_view column, std::string_view kind,
                    json::Object body, const ColumnTest& test,
                    const std::optional<Repair>& repair) {
  const std::string label = fmt::format("{}.{}", t.name, column);
  if (t.Has(column)) {
    if (test(t.Col(column))) {
      s.report().Add("Spalte", label, kUnchanged);
    } else if (repair) {
      s.client().Call("PUT", t.ColumnRoute(column, repair->route_segment),
                      json::Value(repair->body));
      s.report().Add("Spalte", label, kUpdated);
      // The cache still holds the old definition, and later steps read this table from it.
      s.Refresh(t);
    } else {
      // The column is left as it is and the run goes on, so one deviation does not stop the
      // remaining columns.
      s.report().Problemf("ERWARTET: Spalte {}.{} weicht ab und lässt sich per API nicht ändern",
                          t.name, column);
    }
    return;
  }
  body["name"] = column;
  s.client().Call("POST", t.Route() + "/columns/" + std::string(kind),
                  json::Value(std::move(body)));
  s.report().Add("Spalte", label, kCreated);
  s.Refresh(t);
  // The created column is tested as read back from the server, so a setting that was accepted but
  // stored differently is reported here and not only on the next run.
  if (!t.Has(column) || !test(t.Col(column))) {
    // A column that is still absent is shown as an empty object.
    json::Value shown = t.Has(column) ? json::Value(t.Col(column)) : json::Value(json::Object());
    s.report().Problemf("ERWARTET: Spalte {}.{} nach dem Anlegen nicht wie gesendet: {}", t.name,
                        column, PlainText(shown));
  }
}

void EnsureFK(Seeder& s, Table& t, std::string_view column, Table& target) {
  // The test holds its own copy of the ID. For a self-reference such as tasks.parent_id, `target`
  // and `t` are the same object, which is refreshed before the second test.
  const std::string target_id = target.id;
  json::Object body{{"target_table_id", target.id}, {"target_column_id", target.ColId("id")}};
  EnsureComputed(
      s, t, column, "foreign-key", std::move(body),
      [target_id](const json::Object& c) {
        // Both must hold: a plain column called client_id fails the first check, and a foreign key
        // to another table fails the second. Either one is reported, since no repair is given.
        return IsTrue(c, "is_foreign_key") && TextIs(c, "fk_target_table_id", target_id);
      },
      std::nullopt);
}

void EnsureAutoNumber(Seeder& s, Table& t, std::string_view column) {
  EnsureComputed(
      s, t, column, "auto-number", {},
      [](const json::Object& c) {
        // The kind is all there is to compare, as the body carries no settings besides the name.
        return TextIs(c, "field_kind", ToString(metastore::FieldKind::kAutoNumber));
      },
      std::nullopt);
}

void EnsureAttachmentCol(Seeder& s, Table& t, std::string_view column,
                         const std::vector<std::string_view>& mime_types) {
  json::Object body;
  // An empty list leaves the key out of the request altogether instead of sending an empty array.
  if (!mime_types.empty()) {
    json::Array types;
    for (std::string_view m : mime_types) types.emplace_back(m);
    body["allowed_mime_types"] = std::move(types);
  }
  // The allowed types are the administrator's to change; only the kind counts.
  EnsureComputed(
      s, t, column, "attachment", std::move(body),
      [](const json::Object& c) {
        return TextIs(c, "field_kind", ToString(metastore::FieldKind::kAttachment));
      },
      std::nullopt);
}

// Creates the link from the side of `t`; `reverse_name` goes only into the creation request. The
// test does not look at it, so a different name on the reverse side is not noticed as a deviation.
void EnsureLinks(Seeder& s, Table& t, std::string_view column, Table& target,
                 std::string_view reverse_name) {
  const std::string target_id = target.id;
  json::Object body{{"target_table_id", target.id}, {"reverse_name", reverse_name}};
  EnsureComputed(
      s, t, column, "links", std::move(body),
      [target_id](const json::Object& c) {
        return TextIs(c, "field_kind", ToString(metastore::FieldKind::kLinks)) &&
               TextIs(c, "links_target_table_id", target_id);
      },
      std::nullopt);
  // The links column's reverse side appears on the target.
  s.Refresh(target);
}

// Both IDs are read from the cached tables, so `fk_column` must already exist on `t` and
// `target_column` on `target`. For projects.client_name these are projects.client_id and
// clients.name.
void EnsureLookup(Seeder& s, Table& t, std::string_view column, std::string_view fk_column,
                  Table& target, std::string_view target_column) {
  const std::string fk_id = t.ColId(fk_column);
  const std::string target_col_id = target.ColId(target_column);
  json::Object body{{"fk_column_id", fk_id}, {"target_column_id", target_col_id}};
  // `body` is copied, not moved, because the repair needs the same content and the order in which
  // arguments are evaluated is not fixed.
  EnsureComputed(
      s, t, column, "lookup", body,
      [fk_id, target_col_id](const json::Object& c) {
        return TextIs(c, "lookup_fk_column_id", fk_id) &&
               TextIs(c, "lookup_target_column_id", target_col_id);
      },
      Repair{"lookup", body});
}

// The foreign key lies on the child here, the other way round from a lookup: clients.project_count
// is defined by projects.client_id and counts the projects' "id".
void EnsureRollup(Seeder& s, Table& t, std::string_view column, Table& child,
                  std::string_view child_fk, std::string_view child_column,
                  std::string_view aggregate) {
  const std::string fk_id = child.ColId(child_fk);
  const std::string target_col_id = child.ColId(child_column);
  // Compared letter by letter with what the server shows, so the spelling passed in, such as
  // "SUM", has to be the one it returns.
  const std::string fn(aggregate);
  json::Object body{
      {"child_fk_column_id", fk_id}, {"target_column_id", target_col_id}, {"aggregate_fn", fn}};
  EnsureComputed(
      s, t, column, "rollup", body,
      [fk_id, target_col_id, fn](const json::Object& c) {
        return TextIs(c, "rollup_child_fk_column_id", fk_id) &&
               TextIs(c, "rollup_target_column_id", target_col_id) &&
               TextIs(c, "rollup_aggregate_fn", fn);
      },
      Repair{"rollup", body});
}

void EnsureChildRecords(Seeder& s, Table& t, std::string_view column, Table& child,
                        std::string_view child_fk,
                        const std::vector<std::string_view>& child_columns) {
  const std::string fk_id = child.ColId(child_fk);
  // The IDs are kept twice: `id_list` is moved into the request body, while `ids` stays for the
  // test to compare against.
  std::vector<std::string> ids;
  json::Array id_list;
  for (std::string_view name : child_columns) {
    ids.push_back(child.ColId(name));
    id_list.emplace_back(ids.back());
  }
  json::Object body{{"child_fk_column_id", fk_id}, {"column_ids", std::move(id_list)}};
  EnsureComputed(
      s, t, column, "child-records", body,
      [fk_id, ids](const json::Object& c) {
        if (!TextIs(c, "child_records_child_fk_column_id", fk_id)) return false;
        const json::Value* shown = c.if_contains("child_records_columns");
        // The size is checked first, so the loop can index the shown list by `i`, and an
        // additional column at the end counts as a deviation too.
        if (shown == nullptr || !shown->is_array() || shown->get_array().size() != ids.size()) {
          return false;
        }
        // Position matters: if name, status, budget is wanted and status, name, budget is shown,
        // the first entry already fails and the PUT sends the wanted order.
        for (size_t i = 0; i < ids.size(); ++i) {
          const json::Value& e = shown->get_array()[i];
          if (!e.is_object() || !TextIs(e.get_object(), "id", ids[i])) return false;
        }
        return true;
      },
      Repair{"child-records", body});
}

// The expression is compared as text, so a formula that means the same but is spaced differently
// is sent again.
void EnsureFormula(Seeder& s, Table& t, std::string_view column, std::string_view expression) {
  const std::string expr(expression);
  json::Object body{{"expression", expr}};
  EnsureComputed(
      s, t, column, "formula", body,
      [expr](const json::Object& c) { return TextIs(c, "expression", expr); },
      Repair{"formula", body});
}

}  // namespace

void EnsureRelations(Seeder& s) {
  // The tables are taken from the seeder by name, so the schema stage must have registered them
  // before this runs.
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

  // Tables that refer to themselves, like tasks.parent_id, need no special order, since the table
  // and its "id" column exist before any foreign key is added.
  EnsureFK(s, projects, "client_id", clients);
  EnsureFK(s, tasks, "project_id", projects);
  EnsureFK(s, tasks, "parent_id", tasks);
  EnsureFK(s, tasks, "predecessor_id", tasks);
  EnsureFK(s, tasks, "assignee_id", people);
  EnsureFK(s, time_entries, "task_id", tasks);
  EnsureFK(s, time_entries, "person_id", people);
  EnsureFK(s, time_entries, "project_id", projects);
  EnsureFK(s, invoices, "client_id", clients);
  EnsureFK(s, invoices, "project_id", projects);
  EnsureFK(s, invoice_items, "invoice_id", invoices);
  EnsureFK(s, meetings, "project_id", projects);
  EnsureFK(s, wiki_pages, "parent_id", wiki_pages);

  EnsureAutoNumber(s, clients, "client_no");
  EnsureAutoNumber(s, invoices, "invoice_no");

  EnsureAttachmentCol(s, clients, "logo", {"image/png", "image/jpeg"});
  EnsureAttachmentCol(s, people, "avatar", {"image/png", "image/jpeg"});
  EnsureAttachmentCol(s, projects, "cover", {"image/png", "image/jpeg"});
  EnsureAttachmentCol(s, projects, "files", {});
  EnsureAttachmentCol(s, wiki_pages, "attachments", {});
  EnsureAttachmentCol(s, blog_posts, "cover", {"image/png", "image/jpeg"});

  EnsureLinks(s, projects, "team", people, "projects");

  // Each lookup names a foreign key from the block above as its third argument; moved ahead of
  // that block, it would find no column ID to send on a first run.
  EnsureLookup(s, projects, "client_name", "client_id", clients, "name");
  EnsureLookup(s, tasks, "project_name", "project_id", projects, "name");
  EnsureLookup(s, tasks, "assignee_name", "assignee_id", people, "name");
  EnsureLookup(s, time_entries, "person_name", "person_id", people, "name");
  EnsureLookup(s, time_entries, "task_title", "task_id", tasks, "title");
  EnsureLookup(s, invoices, "client_name", "client_id", clients, "name");
  EnsureLookup(s, invoices, "project_name", "project_id", projects, "name");
  EnsureLookup(s, meetings, "project_name", "project_id", projects, "name");

  EnsureRollup(s, clients, "project_count", projects, "client_id", "id", "COUNT");
  EnsureRollup(s, clients, "budget_total", projects, "client_id", "budget", "SUM");
  // Goes by the time entry's own project_id; the project of the entry's task is not followed.
  EnsureRollup(s, projects, "logged_hours", time_entries, "project_id", "hours", "SUM");
  EnsureRollup(s, projects, "open_estimate", tasks, "project_id", "estimate_hours", "SUM");
  EnsureRollup(s, invoices, "total", invoice_items, "invoice_id", "amount", "SUM");

  EnsureChildRecords(s, clients, "project_list", projects, "client_id",
                     {"name", "status", "budget"});
  EnsureChildRecords(s, projects, "task_list", tasks, "project_id",
                     {"title", "status", "due_date"});
  EnsureChildRecords(s, invoices, "items", invoice_items, "invoice_id",
                     {"description", "quantity", "unit_price", "amount"});

  EnsureFormula(s, clients, "website_button", "website");
  // The delimiter x is needed because the expression itself contains )" and would end a plain raw
  // string early. Name "Shop" and status "Active" give "Shop (Active)".
  EnsureFormula(s, projects, "summary", R"x(name + " (" + status + ")")x");
  // The higher limit is tested first: 100 gives "Done", 40 fails that test and gives "In
  // progress", and 0 fails both and gives "Not started".
  EnsureFormula(s, tasks, "state",
                R"x(IF(progress >= 100, "Done", IF(progress > 0, "In progress", "Not started")))x");
  EnsureFormula(s, people, "handle", "LOWER(name)");
}

}  // namespace oxvane::demo
