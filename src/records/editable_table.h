#pragma once

// What the record store resolves a table to for the routes that write records
// (record writes, links, the CSV import into a table) and for scripts' table
// access: a table with exactly one primary key among its stored columns, its
// pool and its dialect, out of the table's shared model.

#include <memory>
#include <string>
#include <vector>

#include "lib/sql/sql.h"
#include "metastore/meta_repo.h"
#include "query/dialect.h"
#include "records/table_model.h"

namespace oxvane::records {

struct EditableTable {
  std::shared_ptr<const TableModel> model;
  metastore::MetaTable table;
  std::vector<metastore::MetaColumn> columns;   // all, display order
  std::vector<metastore::MetaColumn> writable;  // stored: physical and auto-number, display order
  metastore::MetaColumn pk;
  std::shared_ptr<sql::Db> pool;
  query::Dialect dialect;

  std::vector<std::string> WritableNames() const {
    std::vector<std::string> out;
    out.reserve(writable.size());
    for (const auto& c : writable) out.push_back(c.column_name);
    return out;
  }
};

}  // namespace oxvane::records
