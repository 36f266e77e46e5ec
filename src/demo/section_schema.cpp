/*
 * Creates the demo tables and brings their columns to the wanted field types, then hands over to
 * the relations and display settings. Ten tables come from definitions in the code, "contacts"
 * from a generated CSV upload and "services" from a generated SQL script. Each path ends in
 * RegisterTable, which makes the table available by name to the steps that follow. Existing tables
 * are kept: defined columns are added or retyped, while an import is not repeated once its table
 * is listed.
 */
#include <string>
#include <string_view>
#include <vector>

#include "demo/names.h"
#include "demo/schema_steps.h"
#include "demo/seeder.h"
#include "lib/base/strings.h"

namespace oxvane::demo {

namespace {

// The type is compared as text with the "ui_type" the server shows for the column.
struct ColumnDef {
  std::string_view name;
  std::string_view ui_type;
};

struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
};

// The ten tables made from definitions; each also gets the key column "id"
// from the table-creation route, and its foreign keys later.
const std::vector<TableDef>& TableDefs() {
  // Built once on the first call. The views refer to string literals, which live as long as the
  // program.
  static const std::vector<TableDef> kDefs = {
      {"clients",
       {{"name", "text"},
        {"industry", "text"},
        {"email", "text"},
        {"phone", "text"},
        {"website", "text"},
        {"brand_color", "text"},
        {"notes", "long_text"},
        {"active", "boolean"},
        {"client_since", "date"},
        {"hosting_storage_bytes", "number"},
        {"external_id", "uuid"},
        {"metadata", "json"}}},
      {"people",
       {{"name", "text"},
        {"role", "text"},
        {"email", "text"},
        {"hourly_rate", "decimal"},
        {"skills", "text"},
        {"joined_on", "date"},
        {"bio", "long_text"}}},
      {"projects",
       {{"name", "text"},
        {"status", "text"},
        {"budget", "decimal"},
        {"start_date", "date"},
        {"end_date", "date"},
        {"description", "long_text"}}},
      {"tasks",
       {{"title", "text"},
        {"status", "text"},
        {"priority", "text"},
        {"sort_order", "decimal"},
        {"start_date", "date"},
        {"due_date", "date"},
        {"progress", "number"},
        {"estimate_hours", "decimal"},
        {"color", "text"},
        {"description", "long_text"}}},
      {"time_entries",
       {{"description", "text"},
        {"started_at", "datetime"},
        {"hours", "decimal"},
        {"duration_ms", "number"},
        {"billable", "boolean"}}},
      {"invoices",
       {{"status", "text"}, {"issued_on", "date"}, {"due_on", "date"}, {"notes", "long_text"}}},
      {"invoice_items",
       {{"description", "text"},
        {"quantity", "number"},
        {"unit_price", "decimal"},
        {"amount", "decimal"}}},
      {"meetings",
       {{"title", "text"},
        {"starts_at", "datetime"},
        {"ends_at", "datetime"},
        {"location", "text"},
        {"notes", "long_text"}}},
      {"wiki_pages", {{"title", "text"}, {"document", "long_text"}, {"sort_order", "decimal"}}},
      {"blog_posts",
       {{"title", "text"},
        {"teaser", "long_text"},
        {"body", "long_text"},
        {"published_on", "date"},
        {"published", "boolean"},
        {"tags", "text"}}},
  };
  return kDefs;
}

// Contact people at the client firms: two firms with two contacts, four with one.
std::string ContactsCSV() {
  struct Contact {
    std::string_view name;
    std::string_view mailbox;
    std::string_view phone;
    // Must be a valid index, as it is used unchecked: the highest value in the list is 5, so
    // kClientFirms needs at least six entries.
    size_t firm;  // index into kClientFirms
    bool newsletter;
  };
  // The number of entries is repeated in ImportContactsCSV, in the check of the imported rows and
  // in the report text; adding a contact means changing both there.
  static constexpr Contact kContacts[] = {
      {"Mara Jensen", "mara.jensen", "+49 30 5550 1201", 0, true},
      {"Tobias Reuter", "tobias.reuter", "+49 30 5550 1202", 0, false},
      {"Lena Okafor", "lena.okafor", "+49 89 5550 2301", 1, true},
      {"Jörg Albrecht", "joerg.albrecht", "+49 40 5550 3401", 2, true},
      {"Sophie Marchand", "sophie.marchand", "+33 1 5550 3402", 2, false},
      {"Ines Castillo", "ines.castillo", "+34 91 5550 4501", 3, true},
      {"Henrik Dahl", "henrik.dahl", "+45 33 5550 5601", 4, false},
      {"Nora Weiss", "nora.weiss", "+41 44 5550 6701", 5, true},
  };
  std::string csv = "name,email,phone,company,newsletter\n";
  for (const Contact& c : kContacts) {
    const ClientFirm& firm = kClientFirms[c.firm];
    // Fields are written without quotes, so none may contain a comma, a quote or a line break. The
    // address is put together from the mailbox and the firm's domain, so contacts 1 and 2, both of
    // firm 0, share one domain.
    csv += fmt::format("{},{}@{},{},{},{}\n", c.name, c.mailbox, firm.domain, c.phone, firm.name,
                       c.newsletter ? "true" : "false");
  }
  return csv;
}

// Writes a script with one CREATE TABLE and one INSERT per service, six in all, a number the
// report line in ImportServicesSQL repeats.
std::string ServicesSQL() {
  struct Service {
    std::string_view id, code, name, category;
    int rate;
  };
  static constexpr Service kServices[] = {
      {"svc-ux", "UX", "UX research & wireframes", "Design", 90},
      {"svc-ui", "UI", "Visual & interface design", "Design", 85},
      {"svc-fe", "FE", "Frontend development", "Development", 95},
      {"svc-be", "BE", "Backend & API development", "Development", 100},
      {"svc-cs", "CS", "Content strategy & copywriting", "Content", 75},
      {"svc-pm", "PM", "Project management", "Management", 80},
  };
  std::string sql = fmt::format("-- Service catalogue of {}\n", kAgencyName);
  sql +=
      "CREATE TABLE services (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  code TEXT,\n"
      "  name TEXT,\n"
      "  category TEXT,\n"
      "  hourly_rate NUMERIC\n"
      ");\n";
  for (const Service& s : kServices) {
    // The texts go between single quotes as they are, so none may contain a single quote. The rate
    // is inserted as a bare number.
    sql += fmt::format(
        "INSERT INTO services (id, code, name, category, hourly_rate) VALUES ('{}', '{}', '{}', "
        "'{}', {});\n",
        s.id, s.code, s.name, s.category, s.rate);
  }
  return sql;
}

// Creates the table if it is not listed, then checks its columns in either case, so a table from
// an earlier run gains columns added to the definition since. Columns the definition does not name
// are left alone; nothing is deleted.
Table& EnsureTable(Seeder& s, const TableDef& def) {
  auto listed = s.ListTables();
  auto it = listed.find(def.name);
  if (it != listed.end()) {
    s.report().Add("Tabelle", def.name, kUnchanged);
  } else {
    json::Array columns;
    for (const ColumnDef& c : def.columns) {
      columns.push_back(json::Object{{"name", c.name}, {"ui_type", c.ui_type}});
    }
    json::Value body = json::Object{{"table_name", def.name}, {"columns", std::move(columns)}};
    s.client().Call("POST", "/datasources/" + s.data_source_id() + "/tables", body);
    // The table's entry is only known after listing again, and the new map makes the old iterator
    // useless, hence the second find.
    listed = s.ListTables();
    it = listed.find(def.name);
    if (it == listed.end()) Abortf("table {} was created but is not listed", def.name);
    s.report().Add("Tabelle", def.name, kCreated);
  }
  Table& t = s.RegisterTable(def.name, it->second);
  // A table just created passes through here too, so a column the server gave another type than
  // requested is corrected in the same run.
  for (const ColumnDef& c : def.columns) {
    if (t.Has(c.name)) {
      // Only the type is compared; it is changed in place through the "ui-type" route, without
      // creating the column anew.
      if (Str(t.Col(c.name), "ui_type") == c.ui_type) continue;
      s.client().Call("PUT", t.ColumnRoute(c.name, "ui-type"),
                      json::Object{{"ui_type", c.ui_type}});
      s.report().Add("Spalte", fmt::format("{}.{} [ui_type]", t.name, c.name), kUpdated);
    } else {
      s.client().Call("POST", t.Route() + "/columns",
                      json::Object{{"name", c.name}, {"ui_type", c.ui_type}});
      s.report().Add("Spalte", fmt::format("{}.{}", t.name, c.name), kCreated);
    }
  }
  // One refresh after the loop is enough, because each defined column is looked at once and none
  // of the checks depends on an earlier change.
  s.Refresh(t);
  return t;
}

// Works in two uploads of the same text: the preview returns the columns the server recognises,
// and the import sends them back with one type changed. A table that is already listed is only
// registered, so its rows are neither doubled nor reset.
void ImportContactsCSV(Seeder& s) {
  auto listed = s.ListTables();
  if (auto it = listed.find("contacts"); it != listed.end()) {
    // Registered on this path as well, since EnsureSchema asks for the table by name right
    // afterwards.
    s.RegisterTable("contacts", it->second);
    s.report().Add("CSV-Import", "contacts", kUnchanged);
    return;
  }
  const std::string csv = ContactsCSV();
  const std::string base = "/datasources/" + s.data_source_id() + "/csv-import";
  json::Value preview = s.client().MustUpload(base + "/preview", {}, "contacts.csv", csv);
  json::Array columns;
  // If the preview shows no column list, the import is sent with an empty one.
  if (const json::Value* cols = Member(preview, "columns"); cols != nullptr && cols->is_array()) {
    columns = cols->get_array();
  }
  for (json::Value& c : columns) {
    // The column's values are the words "true" and "false", so its type is set here before the
    // import. The other columns go back as previewed, and EnsureSchema sets their types later.
    if (c.is_object() && Str(c, "name") == "newsletter") c.get_object()["ui_type"] = "boolean";
  }
  json::Value meta = json::Object{{"table_name", "contacts"}, {"columns", std::move(columns)}};
  json::Value answer =
      s.client().MustUpload(base + "/tables", {{"meta", json::Write(meta)}}, "contacts.csv", csv);
  // Stands in for a missing "rows_imported" when the problem is reported, so no null pointer is
  // dereferenced.
  static const json::Value kNull;
  const json::Value* rows = Member(answer, "rows_imported");
  // A wrong or missing count is reported but does not stop the run; a table that is not listed
  // afterwards does.
  if (rows == nullptr || !rows->is_number() || rows->to_number<double>() != 8) {
    s.report().Problemf("ERWARTET: CSV-Import contacts 8 Zeilen, Server: {}",
                        PlainText(rows != nullptr ? *rows : kNull));
  }
  listed = s.ListTables();
  auto it = listed.find("contacts");
  if (it == listed.end()) Abortf("CSV import did not create table contacts");
  s.RegisterTable("contacts", it->second);
  s.report().Add("CSV-Import", "contacts (8 Zeilen)", kCreated);
}

void ImportServicesSQL(Seeder& s) {
  auto listed = s.ListTables();
  if (auto it = listed.find("services"); it != listed.end()) {
    s.RegisterTable("services", it->second);
    s.report().Add("SQL-Import", "services", kUnchanged);
    return;
  }
  json::Value answer = s.client().MustUpload("/datasources/" + s.data_source_id() + "/sql-import",
                                             {}, "services.sql", ServicesSQL());
  const json::Value* failed = Member(answer, "failed");
  // The problem is reported only for a number other than zero, and it shows the whole answer. The
  // run continues, because the table may still have been created.
  if (failed != nullptr && failed->is_number() && failed->to_number<double>() != 0) {
    s.report().Problemf("FEHLER: SQL-Import services: {}", PlainText(answer));
  }
  listed = s.ListTables();
  auto it = listed.find("services");
  if (it == listed.end()) {
    // A table that is not listed after the import gets one sync of the data source and a second
    // look before the run is aborted.
    s.client().Call("POST", "/datasources/" + s.data_source_id() + "/sync");
    listed = s.ListTables();
    it = listed.find("services");
    if (it == listed.end()) Abortf("SQL import did not create table services");
  }
  s.RegisterTable("services", it->second);
  s.report().Add("SQL-Import", "services (6 Zeilen)", kCreated);
}

// Changes the type of a column that must already be in the cached table; unlike EnsureTable, it
// does not create one. The refresh after each change keeps the cache in step for the next call.
void EnsureUIType(Seeder& s, Table& t, std::string_view column, std::string_view ui_type) {
  const std::string label = fmt::format("{}.{} = {}", t.name, column, ui_type);
  if (Str(t.Col(column), "ui_type") == ui_type) {
    s.report().Add("Feldtyp", label, kUnchanged);
    return;
  }
  s.client().Call("PUT", t.ColumnRoute(column, "ui-type"), json::Object{{"ui_type", ui_type}});
  s.report().Add("Feldtyp", label, kUpdated);
  s.Refresh(t);
}

}  // namespace

void Seeder::EnsureSchema() {
  for (const TableDef& def : TableDefs()) EnsureTable(*this, def);
  ImportContactsCSV(*this);
  ImportServicesSQL(*this);
  Table& contacts = table("contacts");
  // "newsletter" is not in this list because its type was already sent with the import.
  for (std::string_view col : {"name", "email", "phone", "company"}) {
    EnsureUIType(*this, contacts, col, "text");
  }
  Table& services = table("services");
  for (std::string_view col : {"code", "name", "category"}) {
    EnsureUIType(*this, services, col, "text");
  }
  // The script declares this column as NUMERIC, and "decimal" is the type that the rate columns in
  // the definitions have too.
  EnsureUIType(*this, services, "hourly_rate", "decimal");
  for (const TableDef& def : TableDefs()) table(def.name);
  // Runs only now because a relation needs the IDs of both its tables and their columns:
  // projects.client_id, for instance, needs the "id" column of clients.
  EnsureRelations(*this);
  EnsureDisplaySettings(*this);
}

}  // namespace oxvane::demo
