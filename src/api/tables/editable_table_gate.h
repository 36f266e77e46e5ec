#pragma once

// The answers of the record-write gate, shared by the routes that write
// records of a table (record writes, links, the CSV import into a table): each
// resolves its table with recordstore::RecordStore::Editable.

#include "lib/base/result.h"

namespace oxvane::handlers {

// The catalogue error for an error of recordstore::RecordStore::Editable.
Status EditableTableError(const Status& error);

}  // namespace oxvane::handlers
