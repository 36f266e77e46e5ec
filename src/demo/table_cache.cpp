/*
 * Looks up tables and columns by name and ends the run through Abortf when one is missing, so
 * callers can use the returned reference without a check. TableCache::Find is the exception and
 * answers a missing table with null.
 */
#include "demo/table_cache.h"

#include "demo/abort.h"
#include "demo/values.h"
#include "lib/base/strings.h"

namespace oxvane::demo {

const json::Object& Table::Col(std::string_view column) const {
  auto it = cols.find(column);
  if (it == cols.end()) Abortf("table {} has no column {}", name, Quote(column));
  return it->second;
}

std::string Table::ColId(std::string_view column) const { return Str(Col(column), "id"); }

std::string Table::Key(std::string_view column) const { return Str(Col(column), "effective_name"); }

std::string Table::ColumnRoute(std::string_view column, std::string_view action) const {
  return Route() + "/columns/" + ColId(column) + "/" + std::string(action);
}

Table& TableCache::Get(std::string_view name) {
  auto it = tables_.find(name);
  if (it == tables_.end()) Abortf("unknown table {}", Quote(name));
  return it->second;
}

Table* TableCache::Find(std::string_view name) {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

Table& TableCache::Put(Table table) {
  // Copied first, because the same call below moves the table away.
  std::string name = table.name;
  // An existing entry is overwritten in place, so references to it then show the new table.
  auto [it, inserted] = tables_.insert_or_assign(std::move(name), std::move(table));
  return it->second;
}

}  // namespace oxvane::demo
