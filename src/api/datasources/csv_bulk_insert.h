#pragma once

// Inserting the records of a CSV file into a table, shared by the table
// creation from CSV and the import into an existing table.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csvimport/csvimport.h"
#include "lib/base/context.h"
#include "lib/base/random.h"
#include "lib/base/result.h"
#include "lib/http/http.h"
#include "lib/sql/sql.h"
#include "query/dialect.h"
#include "schema/ui_type.h"

namespace oxvane::handlers {

// The refusal of an error of the CSV reader: 400 `empty_file`,
// `invalid_encoding`, or `invalid_csv` with the error's text.
Status CSVParseFailure(const Status& error);

// One column to fill from each record.
struct CSVInsertColumn {
  size_t csv_index = 0;          // position of the field in the record
  std::string column;            // the database column name
  schema::ColumnUIType ui_type;  // how to convert the cell (csvimport::CoerceCell)
  bool nullable = true;
  // The column holds bytes (sql::IsBinaryColumnType): a cell is their "\\x"
  // hex text, the form the answers and the export give them.
  bool binary = false;
};

// The column values of one record in column order (a generated key first
// when `keys` is given). Errors: "row <n> has <got> fields, expected
// <want>", "row <n>, column <quoted name>: <conversion error>", "row <n>, column
// <quoted name>: value is required".
Result<std::vector<sql::Value>> CSVRecordValues(const csvimport::Record& record,
                                                size_t header_count,
                                                const std::vector<CSVInsertColumn>& columns,
                                                TimeOrderedUUIDs* keys);

// Reads every remaining record of `reader` and inserts it into schema.table
// through `exec` (a transaction the caller commits or rolls back, so that the
// import is all or nothing). Returns the number of records inserted. Errors:
// those of CSVRecordValues, the reader's errors unchanged (the kinds
// csvimport::kErrInvalidUTF8 and csv::kErrRecordTooLarge survive), and "row
// <n>: <database error>".
Result<int64_t> BulkInsertCSVRows(const Context& ctx, sql::Executor& exec,
                                  const query::Dialect& dialect, std::string_view schema,
                                  std::string_view table,
                                  const std::vector<CSVInsertColumn>& columns,
                                  csvimport::StreamReader& reader, size_t header_count,
                                  std::string_view pk_column, bool generate_key);

}  // namespace oxvane::handlers
