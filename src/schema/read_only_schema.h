#pragma once

// The read-only DDL text of a live table, as the table-schema view shows it. The
// text is for reading only and is never executed; it uses one ALTER TABLE form
// for foreign keys in every dialect.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/dialect.h"

namespace oxvane::schema {

// Catalogue descriptions of one table, as the catalogue introspection reads them.
struct ColumnInfo {
  std::string name;
  std::string data_type;  // the catalogue's type text
  bool is_nullable = true;
  int ordinal_position = 0;                  // 1-based
  std::optional<std::string> default_value;  // the default expression as stored
};

struct ForeignKeyInfo {
  std::string column_name;
  std::string ref_schema;
  std::string ref_table;
  std::string ref_column_name;
};

struct IndexInfo {
  std::string name;
  std::vector<std::string> columns;  // in key order
  bool is_unique = false;
};

// CREATE TABLE s.t (\n  "c" type [NOT NULL] [DEFAULT expr],\n  PRIMARY KEY (...)\n);
// then, after a blank line, one ALTER TABLE ... ADD FOREIGN KEY line per foreign
// key, then one CREATE [UNIQUE] INDEX line per index; no trailing line break.
std::string BuildReadOnlySchema(query::QuoteFn quote, std::string_view schema,
                                std::string_view table, const std::vector<ColumnInfo>& columns,
                                const std::vector<std::string>& primary_key,
                                const std::vector<ForeignKeyInfo>& foreign_keys,
                                const std::vector<IndexInfo>& indexes);

}  // namespace oxvane::schema
