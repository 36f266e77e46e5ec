#pragma once

// The statements that change records of a user's table: insert, bulk insert,
// update, the per-row update of a back-fill, delete, and the removal of one
// link row.
//
// Pure functions returning the statement text (placeholders in the dialect's
// form) and the arguments in order; table names are qualified with their
// schema, identifiers quoted. Safe to call from any thread.

#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "query/dialect.h"
#include "query/field_value.h"
#include "query/statement.h"

namespace oxvane::query {

// INSERT INTO s.t ("a","b") VALUES (?,?), plus " RETURNING *" where the dialect
// supports it. Without fields: "VALUES ()" for mysql (a row of defaults),
// "DEFAULT VALUES" for the others, which refuse "VALUES ()".
Statement BuildInsertRecord(const Dialect& d, std::string_view schema, std::string_view table,
                            const std::vector<FieldValue>& fields);

// The same INSERT without RETURNING in every dialect, to be prepared once and run
// with each row's values.
Statement BuildBulkInsert(const Dialect& d, std::string_view schema, std::string_view table,
                          const std::vector<FieldValue>& fields);

// The text of INSERT INTO s.t ("a","b") VALUES (?,?),(?,?)... for `rows` rows
// of `columns` (at least one each), in the dialect's placeholder form; the
// arguments are the rows' values one row after the other. `marks`, when
// given, is each column's placeholder ("?" or BytesMark).
std::string BuildMultiRowInsert(const Dialect& d, std::string_view schema, std::string_view table,
                                const std::vector<std::string>& columns, size_t rows,
                                const std::vector<std::string_view>& marks = {});

// UPDATE s.t SET "a" = ?, "b" = ? WHERE "pk" = ? [RETURNING *]; arguments: the
// field values, then the key (`key`: the key column and its value, the bytes
// of a binary one). Error: "update statements must have at least one Set
// clause" without fields.
Result<Statement> BuildUpdateRecord(const Dialect& d, std::string_view schema,
                                    std::string_view table, const std::vector<FieldValue>& fields,
                                    const FieldValue& key);

// UPDATE s.t SET "c" = ? WHERE "pk" = ?, never with RETURNING.
Statement BuildUpdateColumnByPK(const Dialect& d, std::string_view schema, std::string_view table,
                                std::string_view column, const sql::Value& value,
                                std::string_view pk_column, const sql::Value& pk_value);

// DELETE FROM s.t WHERE "pk" = ?, the key as BuildUpdateRecord takes it.
Statement BuildDeleteRecord(const Dialect& d, std::string_view schema, std::string_view table,
                            const FieldValue& key);

// DELETE FROM s.j WHERE "a" = ? AND "b" = ?, the two tests in ascending byte
// order of the quoted names and the arguments in that order; a null value is
// tested with IS NULL. The same name twice gives one test with the second value.
Statement BuildDeleteLinkRow(const Dialect& d, std::string_view schema,
                             std::string_view junction_table, std::string_view first_column,
                             const sql::Value& first_value, std::string_view second_column,
                             const sql::Value& second_value);

}  // namespace oxvane::query
