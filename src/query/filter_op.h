#pragma once

// The operator of a filter leaf as a type. The JSON and stored forms of a
// tree spell it as text; the tree reader turns that text into a FilterOp once
// (query/filter.h) and everything after goes by the type.

#include <array>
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

inline constexpr std::array<std::string_view, 11> kFilterOpNames = {
    "eq", "neq", "gt", "gte", "lt", "lte", "like", "is_null", "is_not_null", "in", "not_in"};

// The operator of its text ("eq", "neq", "gt", "gte", "lt", "lte", "like",
// "is_null", "is_not_null", "in", "not_in", case-sensitive); nothing for any
// other text.
std::optional<FilterOp> ParseFilterOp(std::string_view text);

// The text of an operator, as trees store it.
inline std::string_view ToString(FilterOp op) { return kFilterOpNames[static_cast<size_t>(op)]; }

}  // namespace oxvane::query
