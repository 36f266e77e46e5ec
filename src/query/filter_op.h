#pragma once

// The operator of a filter leaf as a type. Filter trees keep the operator's
// text (their stored and JSON forms are that text, and a tree read from
// outside may hold any text until it is validated); whatever acts on a leaf
// reads the text once into a FilterOp and goes by it.

#include <optional>
#include <string_view>

namespace oxvane::query {

enum class FilterOp {
  kEq,
  kNeq,
  kGt,
  kGte,
  kLt,
  kLte,
  kLike,
  kIsNull,
  kIsNotNull,
  kIn,
  kNotIn,
};

// The operator of its text ("eq", "neq", "gt", "gte", "lt", "lte", "like",
// "is_null", "is_not_null", "in", "not_in", case-sensitive); nothing for any
// other text.
std::optional<FilterOp> ParseFilterOp(std::string_view text);

// The text of an operator, as trees store it.
std::string_view ToString(FilterOp op);

}  // namespace oxvane::query
