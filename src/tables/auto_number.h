#pragma once

// Numbering the rows a table already holds when an auto-number column is added
// to it.
//
// Stateless; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "query/dialect.h"

namespace oxvane::tables {

// Rows whose keys one backfill step reads and numbers.
inline constexpr size_t kBackfillBatchRows = 1000;

// Gives `column` of every row the numbers 1, 2, ... in the database's order of
// the primary key `pk_column`, and returns the next number (rows + 1). The keys
// are read in batches of `batch_rows` (each batch after the last key of the
// one before), so memory stays bounded whatever the table's size; all batches
// run in one transaction, which takes the write lock at its start (SQLite's
// BEGIN IMMEDIATE, so concurrent writers make it wait instead of fail), so
// after a failure no row keeps a number. An empty
// table opens no transaction and gives 1. Errors: "list existing rows: ...",
// "backfill row <key>: ...", the transaction's own.
Result<int64_t> BackfillAutoNumberColumn(const Context& ctx, sql::Db& pool,
                                         const query::Dialect& dialect, std::string_view schema,
                                         std::string_view table, std::string_view column,
                                         std::string_view pk_column,
                                         size_t batch_rows = kBackfillBatchRows);

}  // namespace oxvane::tables
