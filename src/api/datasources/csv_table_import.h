#pragma once

// The CSV import into an existing table (POST /tables/{tableId}/csv-import),
// everything after the record-write gate: the table handler loads the
// editable table (exactly one primary key among its physical and auto-number
// columns) and hands it here.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/datasources/csv_bulk_insert.h"
#include "lib/http/http.h"
#include "lib/sql/sql.h"
#include "metastore/audit_log_repo.h"
#include "metastore/meta_repo.h"
#include "query/dialect.h"
#include "records/editable_table.h"

namespace oxvane::handlers {

using records::EditableTable;

struct CSVMapping {
  std::string csv_column;
  std::optional<std::string> target_column;  // null or empty: skip the CSV column
};

inline const ErrorKind kErrEmptyMapping{"at least one column must be mapped"};

// The columns to fill, in mapping order. Targets are effective names of
// writable columns. Errors (all 400 `invalid_field` but the last): "unknown
// target column: <quoted name>", "target column <quoted name> is mapped more
// than once" (the database name), "unknown CSV column: <quoted name>", kErrEmptyMapping.
Result<std::vector<CSVInsertColumn>> MapCSVColumns(
    const std::vector<std::string>& headers, const std::vector<metastore::MetaColumn>& writable,
    const std::vector<CSVMapping>& mappings);

// Reads the upload (part "file", mapping in the field "meta") and inserts
// every record in one transaction: all or nothing. Keys are generated when the
// table's key was created by this system and the key column is not mapped.
// Answers 200 {"rows_imported": N}; a failed audit entry after the commit
// adds `audit_log_warning` (the records stay).
Status ImportCSVIntoTable(http::Request& req, http::ResponseWriter& w, const EditableTable& t,
                          metastore::AuditLogRepo& audit, size_t max_upload_bytes);

}  // namespace oxvane::handlers
