#pragma once

// Turning a record-write body into the column values to store, and the checks
// that run before a record is written.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/meta_repo.h"
#include "modulehost/module.h"
#include "query/dialect.h"
#include "query/field_value.h"
#include "query/filter.h"
#include "records/record.h"
#include "schema/ui_type.h"

namespace oxvane::records {

// The value a JSON body value is written as: null, booleans, integers (int64
// precision kept, so BIGINT keys round-trip), floats and text as they are;
// objects and arrays as their canonical JSON text (keys in ascending byte order).
sql::Value WriteValueOf(const boost::json::value& v);

// For "date" and "datetime" columns, RFC 3339 date-time text (a zone required)
// becomes UTC "YYYY-MM-DDTHH:MM:SS" without fraction or zone; anything else is
// returned unchanged.
sql::Value NormalizeDateTimeValue(schema::UIType ui_type, sql::Value v);

// The value stored for `v` in a column of `ui_type`: the answer of the
// field-type module for that UI type when it exports "transform_write_value"
// (it sees objects and arrays as their JSON text, and its answer is stored
// without date normalisation), else NormalizeDateTimeValue of WriteValueOf.
// `modules` may be null.
sql::Value WriteValueFor(const modulehost::Registry* modules, const schema::ColumnUIType& ui_type,
                         const boost::json::value& v);

// A value for a column of a binary type (sql::IsBinaryColumnType) is null or
// "\\x" hex text, the form binary values are answered in: the field is marked
// binary so that the statements store its bytes. Other values, and the
// fields of other columns, are left as they are. Fails with "column <quoted
// name>: a binary value is \\x followed by two hex digits per byte".
Status PrepareBinaryField(const metastore::MetaColumn& column, query::FieldValue* field);

// The key column `pk` holding `value`, as the statements of `dialect` that
// find a record by its key take it: a binary key's "\\x" text is marked so
// that they compare the bytes it stands for (failing as PrepareBinaryField
// does); text in decimal digits for a column of an integer type becomes the
// integer, so that it is compared exactly. Where the database holds only
// numbers in a numeric column (not SQLite, whose columns may hold any text,
// so there the text is looked up as it is), other text fails: "column <quoted
// name>: an integer key is written in decimal digits" for an integer column,
// "column <quoted name>: a numeric key is written as a decimal number" for a
// decimal or floating-point one, which keeps its text (compared exactly).
// MariaDB would read "abc" as 0 and "2xyz" as 2 and so reach another record.
// There, too, a number for a column of another type becomes the text it
// prints as: MariaDB compares a text column with a number as numbers, so 7
// would find the keys "7", "07" and "007" alike.
Result<query::FieldValue> KeyField(const query::Dialect& dialect, const metastore::MetaColumn& pk,
                                   sql::Value value);

// The filter that finds the record whose key is `key` (from KeyField).
query::FilterNode KeyFilter(const query::FieldValue& key);

// Every leaf of the tree whose column (by column name) holds bytes is marked
// binary; its comparison and list operands must be "\\x" hex text and are
// rewritten in the answered form (lower-case digits), so the in-memory path
// compares them as the database does; "like" keeps its text. Fails with "column <quoted name>: a
// binary value is \\x followed by two hex digits per byte" for another operand.
Status MarkBinaryLeaves(const std::vector<metastore::MetaColumn>& columns, query::FilterNode* node);

// The body's keys must be effective names of the writable columns ("unknown
// column: <quoted name>"); each value passes WriteValueFor and
// PrepareBinaryField; the fields come back sorted by column name.
Result<std::vector<query::FieldValue>> ValidateFields(
    const boost::json::object& body, const std::vector<metastore::MetaColumn>& writable,
    const modulehost::Registry* modules);

// One stored row by its key: the given columns, or the sentinel kErrNoRows.
Result<Record> FetchRecordByPK(const Context& ctx, sql::Executor& db, const query::Dialect& d,
                               std::string_view schema, std::string_view table,
                               const std::vector<std::string>& columns,
                               const query::FieldValue& key);

inline constexpr int kMaxAncestorHops = 10000;

// Refuses a new parent key that would make the record its own ancestor through
// the self-referencing foreign key `fk_column`.
Status CheckNoSelfReferenceFKCycle(const Context& ctx, sql::Executor& db, const query::Dialect& d,
                                   std::string_view schema, std::string_view table,
                                   std::string_view pk_column, std::string_view fk_column,
                                   const sql::Value& own_key, const sql::Value& new_parent);

}  // namespace oxvane::records
