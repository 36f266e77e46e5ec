#pragma once

// The filter tree: the one structure in which record filters travel (record-list
// requests, saved views, the schema document, filter rewriting, script queries),
// and its JSON form.
//
// JSON form. A leaf is {"col": text, "op": text, "val": any}, each key left out
// when empty ("col" when the text is empty, "op" when there is no column, "val"
// when the value is null). Reading a leaf that has a column reads its operator
// once: text outside the eleven operators (query/filter_op.h) fails the read
// with kErrUnsupportedFilterOp; a leaf without a column tests nothing and its
// operator is not looked at.
// A group is {"or": [...]} when its conjunction is exactly "OR", else
// {"and": [...]}; a group without children is written {}. Reading also accepts
// the older array form [{"Column","Op","Value"}, ...]. Numbers inside values
// keep their JSON form: integers (without fraction or exponent) as 64-bit
// integers, so large keys keep every digit; anything else as doubles.
//
// Trees are plain values; they hold no state and are safe to share read-only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "query/filter_op.h"
#include "query/sort.h"

namespace oxvane::query {

// The operand of a filter leaf: any JSON value. Trees built in code from
// database values convert them with JsonValueOf (query/json_value.h).
using FilterValue = boost::json::value;

// A leaf's operator text names none of the eleven operators. The message is
// "unsupported filter operator: <quoted text>"; readers that prefix their own
// errors pass this one on as it is, so every edge answers it alike.
inline const ErrorKind kErrUnsupportedFilterOp{"unsupported filter operator"};

struct FilterNode {
  // Leaf: the column the condition tests (empty in a group).
  std::string column;
  // Leaf: the operator (kEq in a leaf without a column, where it means
  // nothing).
  FilterOp op = FilterOp::kEq;
  // Leaf: the operand.
  FilterValue value;
  // Leaf: the column holds bytes, so comparisons and lists take "\\x" hex
  // operands for the bytes they stand for and "like" reads the printed hex
  // form. Set from the column's type where a statement is built; not part
  // of the JSON form.
  bool binary = false;
  // Group: "OR" joins the children with OR; any other text with AND.
  std::string conjunction;
  // Present (even when empty) makes the node a group; absent makes it a leaf.
  std::optional<std::vector<FilterNode>> children;

  bool IsGroup() const { return children.has_value(); }
  // A group is empty without children, a leaf without a column. An empty tree
  // gives no condition.
  bool IsEmpty() const;

  // The compact JSON text of the tree.
  std::string MarshalJSON() const;
  // The JSON value of the tree, for embedding in larger documents.
  boost::json::value ToJson() const;

  // Reads the JSON text of a tree (object or older array form; surrounding white
  // space allowed). Errors: kErrUnsupportedFilterOp for a leaf's operator, in
  // either form; "unmarshal legacy filter array: <cause>" for an otherwise
  // unreadable array; otherwise the JSON reader's own error.
  static Result<FilterNode> UnmarshalJSON(std::string_view text);
  // The same from an already parsed value (null gives the empty leaf).
  static Result<FilterNode> FromJson(const boost::json::value& v);

  bool operator==(const FilterNode&) const = default;
};

// A leaf testing `column` with `op` against `value`.
FilterNode Leaf(std::string column, FilterOp op, FilterValue value = nullptr);

// A group with conjunction "AND" and the given children (present, possibly
// empty).
FilterNode And(std::vector<FilterNode> children = {});

// Most conditions (leaves with a column) a filter that a caller sends or saves
// may hold. The databases stop at a nesting depth of expressions (SQLite's is
// 1000) and a run of OR'ed conditions nests one level per condition, so a
// larger filter would fail in the database instead of being refused as input;
// a view's filter and a request's together stay well below that depth.
inline constexpr size_t kMaxFilterConditions = 256;

// The conditions of a tree: its leaves that test a column.
size_t CountConditions(const FilterNode& tree);

// A list operand ("in"/"not_in") of database values.
FilterValue FilterListOf(const std::vector<sql::Value>& values);

// The statement argument for a filter operand: scalars keep their kind; a list
// or object (which databases cannot bind) becomes its compact JSON text.
sql::Value ArgOf(const FilterValue& v);

}  // namespace oxvane::query
