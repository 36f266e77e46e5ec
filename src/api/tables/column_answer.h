#pragma once

// The column answer every route that answers with one column, or a table's
// columns, writes: the stored column, then the keys of its computed-column
// definition.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "lib/json/json.h"
#include "lib/json/record.h"
#include "metastore/meta_repo.h"

namespace oxvane::handlers {

// One shown child column of a child-records column.
struct ChildColumnAnswer {
  std::string id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(ChildColumnAnswer, (), (id, name))

// The column answer: the stored column (ToColumnAnswer), then the keys of its
// computed-column definition, each left out when the column has none.
struct ColumnAnswer {
  std::string id;
  std::string name;
  std::string db_data_type;
  std::string ui_type;
  int64_t ordinal_position = 0;
  bool is_nullable = false;
  bool is_primary_key = false;
  bool is_foreign_key = false;
  std::optional<std::string> fk_target_table_id;
  std::optional<std::string> fk_target_column;
  std::optional<std::string> default_value;
  std::string field_kind;
  bool is_display_column = false;
  int64_t display_position = 0;
  std::string display_format;   // "plain" when none is stored
  json::RawText format_config;  // the stored object in its key order, {} when none
  std::optional<std::string> display_name;
  std::string effective_name;
  json::OmitEmpty<std::optional<std::string>> expression;
  json::OmitEmpty<std::optional<std::string>> links_target_table_id;
  json::OmitEmpty<std::optional<int64_t>> attachment_max_file_size_bytes;
  json::OmitEmpty<std::vector<std::string>> attachment_allowed_mime_types;
  json::OmitEmpty<std::optional<std::string>> child_records_target_table_id;
  json::OmitEmpty<std::optional<std::string>> child_records_child_fk_column_id;
  json::OmitEmpty<std::vector<ChildColumnAnswer>> child_records_columns;
  json::OmitEmpty<std::optional<std::string>> lookup_fk_column_id;
  json::OmitEmpty<std::optional<std::string>> lookup_target_column_id;
  json::OmitEmpty<std::optional<std::string>> rollup_child_fk_column_id;
  json::OmitEmpty<std::optional<std::string>> rollup_target_column_id;
  json::OmitEmpty<std::optional<std::string>> rollup_aggregate_fn;
  json::OmitEmpty<std::optional<std::string>> rollup_child_table_id;
};
BOOST_DESCRIBE_STRUCT(ColumnAnswer, (),
                      (id, name, db_data_type, ui_type, ordinal_position, is_nullable,
                       is_primary_key, is_foreign_key, fk_target_table_id, fk_target_column,
                       default_value, field_kind, is_display_column, display_position,
                       display_format, format_config, display_name, effective_name, expression,
                       links_target_table_id, attachment_max_file_size_bytes,
                       attachment_allowed_mime_types, child_records_target_table_id,
                       child_records_child_fk_column_id, child_records_columns, lookup_fk_column_id,
                       lookup_target_column_id, rollup_child_fk_column_id, rollup_target_column_id,
                       rollup_aggregate_fn, rollup_child_table_id))

// The column answer of a stored column, without definition keys.
ColumnAnswer ToColumnAnswer(const metastore::MetaColumn& column);

}  // namespace oxvane::handlers
