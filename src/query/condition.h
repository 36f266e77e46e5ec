#pragma once

// Filter trees as SQL conditions with positional arguments.
//
// Conditions are written with "?" placeholders; the statement builders rewrite
// the finished statement for the dialect (Rebind). Column names are quoted with
// the dialect's quoting; values only ever travel as arguments.

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "query/dialect.h"
#include "query/filter.h"

namespace oxvane::query {

// A fragment of SQL with "?" placeholders and the values that fill them.
struct Condition {
  std::string sql;
  sql::Args args;
};

// The condition of a whole tree, depth first; nullopt when the tree yields none
// (an empty group, a leaf without a column, a group whose children all yield
// none). One child's condition is used as it is; two or more are joined by
// " OR " (conjunction exactly "OR") or " AND " inside one pair of parentheses.
Result<std::optional<Condition>> BuildFilterNode(const Dialect& d, const FilterNode& node);

// "like" means a case-insensitive substring of the value's printed form, as
// on the in-memory path, on every dialect: the column cast to text and the
// pattern both lower-cased, the user's text between two "%" with its "%", "_"
// and escape characters escaped, and an explicit ESCAPE (PostgreSQL and
// MariaDB would otherwise take "\" as one). A value that is not text is
// passed unchanged.
inline constexpr char kLikeEscape = '!';
// The pattern that finds `text` anywhere: "%" + escaped text + "%".
std::string LikeContains(std::string_view text);

// One leaf. A leaf on a column of bytes (`binary`) compares the bytes its
// "\\x" hex operands stand for, and matches "like" against the column's
// printed hex form, as the in-memory path does.
Condition BuildLeaf(const Dialect& d, std::string_view column, FilterOp op,
                    const FilterValue& value, bool binary = false);

// The placeholder of a binary value given as "\\x" hex text, its argument
// added to `args`: the text as it is on PostgreSQL (bytea reads that form),
// its bytes elsewhere, cast to a BLOB on SQLite (which never finds a BLOB
// equal to text). Any other value is added unchanged behind a plain "?".
std::string_view BytesPlaceholder(const Dialect& d, const sql::Value& hex, sql::Args* args);
// The placeholder BytesPlaceholder gives well-formed hex text.
std::string_view BytesMark(const Dialect& d);

// The SQL of a binary column's printed form: "\\x" and two lower-case hex
// digits per byte, whatever the session's own output format.
std::string HexTextOf(const Dialect& d, std::string_view quoted_column);

// Lists of "in"/"not_in" leaves and key lists up to this length get one
// placeholder per element; longer ones travel as one parameter (a PostgreSQL
// array, a JSON array unpacked by json_each or JSON_TABLE), far below every
// dialect's bind limit.
inline constexpr size_t kMaxListPlaceholders = 1000;

// "<quoted column> IN (?,?,...)" over `keys` (one argument each, or one for a
// list longer than kMaxListPlaceholders), or "(1=0)" without keys: the key-list
// test of the relation reads.
Condition KeyListCondition(const Dialect& d, std::string_view quoted_column,
                           const std::vector<sql::Value>& keys);

}  // namespace oxvane::query
