/*
 * Finds the SQLite data source "Demo" or creates it, and keeps its ID for the routes of later
 * steps.
 */
#include "demo/seeder.h"

namespace oxvane::demo {

void Seeder::EnsureDataSource() {
  for (const json::Object& ds : client_.ListOf("/datasources", "datasources")) {
    // Name and type must both match; a source of another type called "Demo" is passed over.
    if (Str(ds, "name") == "Demo" && Str(ds, "db_type") == "sqlite") {
      data_source_id_ = Str(ds, "id");
      report_.Add("Datenquelle", "Demo", kUnchanged);
      return;
    }
  }
  json::Object body;
  body["name"] = "Demo";
  body["filename"] = "oxvane-demo.db";
  json::Value answer = client_.Call("POST", "/datasources/sqlite", json::Value(std::move(body)));
  const json::Value* id = Member(answer, "id");
  if (id == nullptr || !id->is_string()) Abortf("POST /datasources/sqlite returned no id");
  data_source_id_ = std::string(id->get_string());
  report_.Add("Datenquelle", "Demo", kCreated);
}

}  // namespace oxvane::demo
