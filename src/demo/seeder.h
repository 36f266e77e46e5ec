#pragma once

// The demo seeder: one pass over the sections in a fixed order, each printing
// its heading and then making sure its part of the demo workspace exists, only
// through the REST API (Client) and idempotently: find by a natural key,
// create what is missing, change only what differs, report every object.
//
// Each section lives in a file of its own (section_<name>.cpp); helpers a
// section needs beside the shared ones below stay in its file and take the
// Seeder by reference.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "demo/abort.h"
#include "demo/client.h"
#include "demo/clock.h"
#include "demo/report.h"
#include "demo/table_cache.h"
#include "demo/values.h"
#include "lib/json/json.h"

namespace oxvane::demo {

class Seeder {
 public:
  Seeder(Client& client, Report& report, Clock clock)
      : client_(client), report_(report), clock_(clock) {}

  // The sections, in the order a run takes them.
  void EnsureDataSource();  // "Datenquelle"
  void EnsureSchema();      // "Tabellen"
  void SeedRecords();       // "Datensätze"
  void SeedMedia();         // "Medien"
  void SeedViews();         // "Ansichten"
  void SeedAutomation();    // "Automatisierung"
  void SeedAccess();        // "Zugriff"
  void SpotChecks();        // "Stichproben"

  Client& client() { return client_; }
  Report& report() { return report_; }
  const Clock& clock() const { return clock_; }

  // The demo data source's ID, set by EnsureDataSource.
  const std::string& data_source_id() const { return data_source_id_; }
  void set_data_source_id(std::string id) { data_source_id_ = std::move(id); }

  // A cached table; aborts with "unknown table <quoted name>" when it is not cached.
  Table& table(std::string_view name) { return tables_.Get(name); }
  TableCache& tables() { return tables_; }

  // The demo data source's tables by "table_name", as the list gives them.
  std::map<std::string, json::Object, std::less<>> ListTables();
  // Re-reads the table's columns from GET /tables/{id}.
  void Refresh(Table& t);
  // Caches `name` with the listed object's "id" and refreshes it.
  Table& RegisterTable(std::string_view name, const json::Object& listed);

  // The ID of the document template "Invoice", once a step ensured it (empty
  // until then); kept for the rest of the run.
  std::string& invoice_template_id() { return invoice_template_id_; }
  // The ID of the document template "Invoice": ensured (and reported) on the
  // first call of a run, the remembered ID after that.
  std::string InvoiceTemplateId();

 private:
  Client& client_;
  Report& report_;
  Clock clock_;
  std::string data_source_id_;
  TableCache tables_;
  std::string invoice_template_id_;
};

// One section of a run: its heading and its work.
struct Section {
  std::string heading;
  std::function<void(Seeder&)> run;
};

// The eight sections of a demo run, in their order.
std::vector<Section> DemoSections();

}  // namespace oxvane::demo
