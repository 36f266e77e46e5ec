/*
 * Turns parsed CSV records into typed SQL values and inserts them one by one through an executor
 * the caller supplies. The conversion stands apart from the insert so that a caller can check a
 * whole file without touching the database. The insert stops at the first failing row and neither
 * commits nor rolls back, so the caller's transaction decides what happens to earlier rows.
 */
#include "api/handlers/csv_bulk_insert.h"

#include <fmt/format.h>

#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "query/field_value.h"
#include "query/write_statements.h"

namespace oxvane::handlers {

// Values come out in the order of columns, after the generated key if there is one. Each csv_index
// must be below header_count; the length check then keeps the field access in range.
Result<std::vector<sql::Value>> CSVRecordValues(const csvimport::Record& record,
                                                size_t header_count,
                                                const std::vector<CSVInsertColumn>& columns,
                                                bool generate_key) {
  if (record.fields.size() != header_count) {
    return Errorf("row {} has {} fields, expected {}", record.number, record.fields.size(),
                  header_count);
  }
  std::vector<sql::Value> values;
  values.reserve(columns.size() + 1);
  if (generate_key) values.emplace_back(NewUUID());
  for (const CSVInsertColumn& c : columns) {
    Result<sql::Value> v = csvimport::CoerceCell(record.fields[c.csv_index], c.ui_type);
    if (!v.ok()) {
      return Errorf("row {}, column {}: {}", record.number, Quote(c.column), v.status().message());
    }
    // Tested after conversion, because it is CoerceCell that decides which cells become NULL.
    if (sql::IsNull(*v) && !c.nullable) {
      return Errorf("row {}, column {}: value is required", record.number, Quote(c.column));
    }
    values.push_back(std::move(*v));
  }
  return values;
}

Result<int64_t> BulkInsertCSVRows(const Context& ctx, sql::Executor& exec,
                                  const query::Dialect& dialect, std::string_view schema,
                                  std::string_view table,
                                  const std::vector<CSVInsertColumn>& columns,
                                  csvimport::StreamReader& reader, size_t header_count,
                                  std::string_view pk_column, bool generate_key) {
  // Every record binds the same columns (NULL included), so one statement
  // text serves the whole file.
  std::vector<query::FieldValue> fields;
  // The key goes first, matching the position CSVRecordValues gives it. The NULLs are
  // placeholders; real values are bound at each Exec.
  if (generate_key) fields.push_back({std::string(pk_column), sql::Null{}});
  for (const CSVInsertColumn& c : columns) fields.push_back({c.column, sql::Null{}});
  const std::string insert = query::BuildBulkInsert(dialect, schema, table, fields).sql;

  int64_t count = 0;
  csvimport::Record record;
  for (;;) {
    OX_ASSIGN_OR_RETURN(bool got, reader.Next(&record));
    if (!got) return count;
    OX_ASSIGN_OR_RETURN(std::vector<sql::Value> values,
                        CSVRecordValues(record, header_count, columns, generate_key));
    Result<sql::ExecResult> r = exec.Exec(ctx, insert, values);
    // Adds the record's number, so a database error points to a row of the file.
    if (!r.ok()) return r.status().Wrap(fmt::format("row {}", record.number));
    ++count;
  }
}

}  // namespace oxvane::handlers
