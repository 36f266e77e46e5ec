/*
 * Formats catalogue data into DDL text: column and primary key lines are collected and joined,
 * then foreign key and index statements are appended. Each appended statement ends in a line
 * break, and the loop at the end strips those left over, so no section needs to know whether
 * another follows.
 */
#include "schema/read_only_schema.h"

#include "lib/base/strings.h"

namespace oxvane::schema {
namespace {

std::string QuoteAll(query::QuoteFn quote, const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& n : names) quoted.push_back(quote(n));
  return Join(quoted, ", ");
}

}  // namespace

std::string BuildReadOnlySchema(query::QuoteFn quote, std::string_view schema,
                                std::string_view table, const std::vector<ColumnInfo>& columns,
                                const std::vector<std::string>& primary_key,
                                const std::vector<ForeignKeyInfo>& foreign_keys,
                                const std::vector<IndexInfo>& indexes) {
  std::string qualified = query::QuoteQualified(quote, schema, table);
  std::vector<std::string> lines;
  lines.reserve(columns.size() + 1);
  for (const auto& col : columns) {
    // Lines follow the order of the vector, and ordinal_position is not read. The type and default
    // are already SQL text, so they are not quoted.
    std::string line = "  " + quote(col.name) + " " + col.data_type;
    if (!col.is_nullable) line += " NOT NULL";
    if (col.default_value) line += " DEFAULT " + *col.default_value;
    lines.push_back(std::move(line));
  }
  // Joining the key as one more line gives the last column its comma only when a key follows.
  if (!primary_key.empty()) lines.push_back("  PRIMARY KEY (" + QuoteAll(quote, primary_key) + ")");

  std::string out = "CREATE TABLE " + qualified + " (\n" + Join(lines, ",\n") + "\n);";
  // The first break ends the line of the closing bracket and the second makes the blank line.
  if (!foreign_keys.empty()) {
    out += "\n\n";
    for (const auto& fk : foreign_keys) {
      out += "ALTER TABLE " + qualified + " ADD FOREIGN KEY (" + quote(fk.column_name) +
             ") REFERENCES " + query::QuoteQualified(quote, fk.ref_schema, fk.ref_table) + " (" +
             quote(fk.ref_column_name) + ");\n";
    }
  }
  if (!indexes.empty()) {
    out += "\n";
    for (const auto& idx : indexes) {
      // The std::string is needed because two C strings cannot be added with +.
      out += std::string("CREATE ") + (idx.is_unique ? "UNIQUE " : "") + "INDEX " +
             quote(idx.name) + " ON " + qualified + " (" + QuoteAll(quote, idx.columns) + ");\n";
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace oxvane::schema
