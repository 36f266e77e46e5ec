/*
 * Runs the sections in list order against one Seeder and keeps that Seeder's table cache in step
 * with the server. Client, report, clock and seeder are built once per run, so what one section
 * stores, such as the data source ID or a cached table, is there for the next. An AbortError ends
 * the loop and becomes the run's status, and the report gathered so far is still returned.
 */
#include "demo/seeder.h"

#include <chrono>

#include "demo/demo.h"
#include "lib/base/strings.h"

namespace oxvane::demo {

std::vector<Section> DemoSections() {
  return {
      {"Datenquelle", [](Seeder& s) { s.EnsureDataSource(); }},
      {"Tabellen", [](Seeder& s) { s.EnsureSchema(); }},
      {"Datensätze", [](Seeder& s) { s.SeedRecords(); }},
      {"Medien", [](Seeder& s) { s.SeedMedia(); }},
      {"Ansichten", [](Seeder& s) { s.SeedViews(); }},
      {"Automatisierung", [](Seeder& s) { s.SeedAutomation(); }},
      {"Zugriff", [](Seeder& s) { s.SeedAccess(); }},
      {"Stichproben", [](Seeder& s) { s.SpotChecks(); }},
  };
}

RunResult RunSections(const Context& ctx, const Options& options,
                      const std::vector<Section>& sections) {
  const auto start = std::chrono::steady_clock::now();
  RunResult result{Report(options.log), Status()};
  auto stop_clock = [&] { result.report.set_elapsed(std::chrono::steady_clock::now() - start); };
  // Has to come before the client is built, which dereferences this pointer.
  if (!options.http_client) {
    result.status = Status::Error("demo: no HTTP client given");
    stop_clock();
    return result;
  }
  Clock clock(options.now.value_or(std::chrono::system_clock::now()));
  Client client(ctx, options.base_url, options.token, *options.http_client);
  Seeder seeder(client, result.report, clock);
  try {
    for (const Section& section : sections) {
      result.report.Heading(section.heading);
      section.run(seeder);
    }
  } catch (const AbortError& e) {
    result.status = e.status();
  } catch (...) {
    stop_clock();
    throw;
  }
  stop_clock();
  return result;
}

RunResult Run(const Context& ctx, const Options& options) {
  return RunSections(ctx, options, DemoSections());
}

std::map<std::string, json::Object, std::less<>> Seeder::ListTables() {
  std::map<std::string, json::Object, std::less<>> out;
  for (json::Object& t : client_.ListOf("/datasources/" + data_source_id_ + "/tables", "tables")) {
    // Read out before t is moved from; emplace keeps the first table if a name comes twice.
    std::string name = Str(t, "table_name");
    out.emplace(std::move(name), std::move(t));
  }
  return out;
}

void Seeder::Refresh(Table& t) {
  json::Value answer = client_.Get(t.Route());
  std::map<std::string, json::Object, std::less<>> cols;
  const json::Value* list = Member(answer, "columns");
  if (list != nullptr && list->is_array()) {
    for (const json::Value& c : list->get_array()) {
      if (!c.is_object()) continue;
      std::string name = Str(c.get_object(), "name");
      if (cols.count(name) != 0) {
        report_.Problemf("FEHLER: Tabelle {} meldet die Spalte {} doppelt", t.name, Quote(name));
      }
      // For a name reported twice the later column wins.
      cols[name] = c.get_object();
    }
  }
  // Replaced only after the whole answer is read, so a throwing Get leaves the old columns in
  // place.
  t.cols = std::move(cols);
}

Table& Seeder::RegisterTable(std::string_view name, const json::Object& listed) {
  Table t;
  t.id = Str(listed, "id");
  t.name = std::string(name);
  // Refresh must fill the entry in the cache, since t is moved from here.
  Table& cached = tables_.Put(std::move(t));
  Refresh(cached);
  return cached;
}

}  // namespace oxvane::demo
