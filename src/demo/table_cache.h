#pragma once

// The seeder's picture of the demo tables: per table its metadata ID, its name
// and its columns by stored name, each column object exactly as the table
// answer (GET /tables/{id}) gives it. Steps that change a table's columns
// refresh it afterwards (Seeder::Refresh), so the cache shows the server's
// state.

#include <map>
#include <string>
#include <string_view>

#include "lib/json/json.h"

namespace oxvane::demo {

class Table {
 public:
  std::string id;
  std::string name;
  std::map<std::string, json::Object, std::less<>> cols;

  bool Has(std::string_view column) const { return cols.find(column) != cols.end(); }
  // The column object; aborts the run with "table <table> has no column <quoted name>" when
  // the table has no such column.
  const json::Object& Col(std::string_view column) const;
  // The column's "id".
  std::string ColId(std::string_view column) const;
  // The column's "effective_name": its key in record answers and write bodies.
  std::string Key(std::string_view column) const;

  // "/tables/{id}", the table's route.
  std::string Route() const { return "/tables/" + id; }
  // "/tables/{id}/columns/{columnId}/<action>" of a named column.
  std::string ColumnRoute(std::string_view column, std::string_view action) const;
};

class TableCache {
 public:
  // The cached table; aborts with "unknown table <quoted name>" when it is not cached.
  Table& Get(std::string_view name);
  // The cached table, or null.
  Table* Find(std::string_view name);
  // Puts (or replaces) the entry for `table.name`.
  Table& Put(Table table);

 private:
  std::map<std::string, Table, std::less<>> tables_;
};

}  // namespace oxvane::demo
