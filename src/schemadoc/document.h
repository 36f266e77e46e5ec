#pragma once

// The schema document (version 1): what the system adds on top of one data
// source's tables (column display settings, computed-column definitions,
// saved views) in a form that names everything by schema, table and column
// name, so it can be carried to another data source or instance whose IDs
// differ. It holds no table structure beyond column names and kinds, and no
// data.
//
// Every key but a column's "name" and "field_kind", a view's "name",
// "view_type" and "filters" and a table's names and columns is left out when
// empty. Column references inside a view: filters, sorts, grouping and the
// summary keys hold effective names as the view stores them; the column list
// and the module settings hold column names (the stored view keeps IDs there).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "lib/base/result.h"
#include "lib/json/json.h"
#include "lib/json/record.h"

namespace oxvane::schemadoc {

inline constexpr int64_t kDocumentVersion = 1;

// One sort entry. The keys are the stored sort entries' own field names,
// capitalised, which is why these members break the naming rule.
struct SortEntry {
  std::string Column;  // NOLINT(readability-identifier-naming)
  bool Desc = false;   // NOLINT(readability-identifier-naming)
};
BOOST_DESCRIBE_STRUCT(SortEntry, (), (Column, Desc))

struct ViewColumnEntry {
  std::string name;  // column name
  bool visible = false;
};
BOOST_DESCRIBE_STRUCT(ViewColumnEntry, (), (name, visible))

struct DocumentView {
  std::string name;
  std::string view_type;
  json::OmitEmpty<bool> is_default;
  json::OmitEmpty<int64_t> position;
  json::Value filters;  // the filter tree's own JSON form; null: no filter
  json::OmitEmpty<std::vector<SortEntry>> sorts;
  json::OmitEmpty<std::vector<std::string>> group_by;
  json::OmitEmpty<std::optional<int64_t>> page_size;
  json::OmitEmpty<std::map<std::string, std::string>> summaries;  // column -> aggregate
  json::OmitEmpty<std::vector<ViewColumnEntry>> columns;
  json::OmitEmpty<std::map<std::string, std::string>> module_config;
};
BOOST_DESCRIBE_STRUCT(DocumentView, (),
                      (name, view_type, is_default, position, filters, sorts, group_by, page_size,
                       summaries, columns, module_config))

struct DocumentColumn {
  std::string name;        // the column name, never the display name
  std::string field_kind;  // "physical", "auto_number", "formula", "lookup", ...
  json::OmitEmpty<std::string> display_name;
  json::OmitEmpty<bool> is_display_column;
  json::OmitEmpty<std::string> display_format;
  json::OmitEmpty<json::RawText> format_config;  // a JSON value, written as it is
  // "formula"
  json::OmitEmpty<std::string> expression;
  // "lookup": the foreign key of this table and the column shown through it
  json::OmitEmpty<std::string> lookup_fk_column_name;
  json::OmitEmpty<std::string> lookup_target_column_name;
  // "rollup": the child table, its foreign key to this table, the aggregated
  // column and the function
  json::OmitEmpty<std::string> rollup_child_schema_name;
  json::OmitEmpty<std::string> rollup_child_table_name;
  json::OmitEmpty<std::string> rollup_child_fk_column_name;
  json::OmitEmpty<std::string> rollup_target_column_name;
  json::OmitEmpty<std::string> rollup_aggregate_fn;
  // "links": which side this column is, the other side's table and column,
  // and the junction table with its two columns
  json::OmitEmpty<bool> links_is_side_a;
  json::OmitEmpty<std::string> links_target_schema_name;
  json::OmitEmpty<std::string> links_target_table_name;
  json::OmitEmpty<std::string> links_reverse_column_name;
  json::OmitEmpty<std::string> links_junction_schema_name;
  json::OmitEmpty<std::string> links_junction_table_name;
  json::OmitEmpty<std::string> links_junction_column_a_name;
  json::OmitEmpty<std::string> links_junction_column_b_name;
  // "attachment"
  json::OmitEmpty<int64_t> attachment_max_file_size_bytes;
  json::OmitEmpty<std::vector<std::string>> attachment_allowed_mime_types;
};
BOOST_DESCRIBE_STRUCT(DocumentColumn, (),
                      (name, field_kind, display_name, is_display_column, display_format,
                       format_config, expression, lookup_fk_column_name, lookup_target_column_name,
                       rollup_child_schema_name, rollup_child_table_name,
                       rollup_child_fk_column_name, rollup_target_column_name, rollup_aggregate_fn,
                       links_is_side_a, links_target_schema_name, links_target_table_name,
                       links_reverse_column_name, links_junction_schema_name,
                       links_junction_table_name, links_junction_column_a_name,
                       links_junction_column_b_name, attachment_max_file_size_bytes,
                       attachment_allowed_mime_types))

struct DocumentTable {
  std::string schema_name;
  std::string table_name;
  std::vector<DocumentColumn> columns;  // in display order
  json::OmitEmpty<std::vector<DocumentView>> views;
};
BOOST_DESCRIBE_STRUCT(DocumentTable, (), (schema_name, table_name, columns, views))

struct Document {
  int64_t version = kDocumentVersion;
  // In the store's order (schema, then table name); null without tables.
  std::optional<std::vector<DocumentTable>> tables;
};
BOOST_DESCRIBE_STRUCT(Document, (), (version, tables))

// Reads a document with the request-body rules: keys matched exactly or else
// regardless of ASCII case, unknown keys ignored, null as empty, "version" not
// read. A value of the wrong JSON type anywhere fails the whole document
// ("json: cannot read <key>"); a filter tree is kept as it is and checked
// only where it is used.
Result<Document> ReadDocument(const json::Value& v);

// Converts one view-module setting between column references of two kinds
// (IDs and names): a value the lookup knows as a whole is converted; a value
// holding commas is converted part by part (parts not trimmed) when the
// lookup knows every part, and otherwise, like any other value, kept as it is.
using ReferenceLookup = std::function<std::optional<std::string>(std::string_view)>;
std::string MapModuleConfigColumns(std::string_view value, const ReferenceLookup& lookup);

}  // namespace oxvane::schemadoc
