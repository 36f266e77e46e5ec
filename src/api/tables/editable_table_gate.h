#pragma once

// The record-write gate, shared by the routes that write records of a table
// (record writes, links, the CSV import into a table).

#include <string_view>

#include "datasource/sources.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "metastore/meta_repo.h"
#include "records/editable_table.h"

namespace oxvane::handlers {

// Fixed conditions of LoadEditableTable besides the metadata store's own.
inline const ErrorKind kErrTableNotFound{"table not found"};

// The table with exactly one primary key among its stored columns, its pool
// and dialect. Errors: kErrTableNotFound, the metastore's no/composite
// primary-key sentinels, datasource::kErrTableSourceMissing, and wrapped
// lookup, decryption, connection and dialect failures.
Result<records::EditableTable> LoadEditableTable(const Context& ctx,
                                                 const metastore::MetaRepo& meta_repo,
                                                 const datasource::Sources& sources,
                                                 std::string_view table_id);

// The catalogue error for an error of LoadEditableTable.
Status EditableTableError(const Status& error);

}  // namespace oxvane::handlers
