#pragma once

// Reading rows of a user's table into records, and the streaming form that
// writes a page of rows straight into JSON text.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/storage_ptr.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "query/statement.h"
#include "records/record.h"

namespace oxvane::records {

// The rows of one statement as records keyed by the column names the database
// reports (a later column of the same name replaces an earlier one). No row
// gives an empty list.
Result<Records> QueryRows(const Context& ctx, sql::Executor& db, const query::Statement& stmt);

// The rows of a statement as QueryRows gives them, read one at a time and no
// further than `max_rows` rows or `max_bytes` bytes of values (json::ValueBytes
// of each record): beyond them, kErrRowLimit or kErrByteLimit. The records
// and their values live in `storage` (the default heap unless given). Each
// record has room for `keys` keys or its columns, whichever is more: in an
// arena, a record that grows past its room leaves its old table behind,
// unfreed until the arena goes, so a caller that adds computed values says
// how many keys the records end with.
inline const ErrorKind kErrRowLimit{"records: more rows than the read takes"};
inline const ErrorKind kErrByteLimit{"records: more bytes than the read takes"};
Result<Records> QueryRowsUpTo(const Context& ctx, sql::Executor& db, const query::Statement& stmt,
                              int64_t max_rows, size_t max_bytes,
                              boost::json::storage_ptr storage = {}, size_t keys = 0);

// The first row of a statement, or the sentinel kErrNoRows.
inline const ErrorKind kErrNoRows{"sql: no rows in result set"};

// Runs `stmt` and appends its rows to `*out` as a JSON array of objects whose
// keys are `names[i]` for result column i (the renaming the caller wants, e.g.
// effective names). Keys are written in ascending byte order, sorted once for
// the statement rather than per row; a name given twice keeps the later column.
// Returns the number of rows written. `expected_rows` (the page's limit, 0 when
// unknown) sizes `*out` once from the first row instead of growing it step by
// step.
Result<int64_t> StreamRowsAsJSON(const Context& ctx, sql::Executor& db,
                                 const query::Statement& stmt,
                                 const std::vector<std::string>& names, std::string* out,
                                 size_t expected_rows = 0);

}  // namespace oxvane::records
