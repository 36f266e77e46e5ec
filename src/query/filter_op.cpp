#include "query/filter_op.h"

#include <array>
#include <utility>

namespace oxvane::query {
namespace {

constexpr std::array<std::pair<FilterOp, std::string_view>, 11> kFilterOpTexts{{
    {FilterOp::kEq, "eq"},
    {FilterOp::kNeq, "neq"},
    {FilterOp::kGt, "gt"},
    {FilterOp::kGte, "gte"},
    {FilterOp::kLt, "lt"},
    {FilterOp::kLte, "lte"},
    {FilterOp::kLike, "like"},
    {FilterOp::kIsNull, "is_null"},
    {FilterOp::kIsNotNull, "is_not_null"},
    {FilterOp::kIn, "in"},
    {FilterOp::kNotIn, "not_in"},
}};

}  // namespace

std::optional<FilterOp> ParseFilterOp(std::string_view text) {
  for (const auto& [op, t] : kFilterOpTexts) {
    if (t == text) return op;
  }
  return std::nullopt;
}

std::string_view ToString(FilterOp op) {
  for (const auto& [o, t] : kFilterOpTexts) {
    if (o == op) return t;
  }
  return "";
}

}  // namespace oxvane::query
