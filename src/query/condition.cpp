#include "query/condition.h"

#include <array>
#include <utility>

#include <boost/json.hpp>

#include "lib/base/strings.h"

namespace oxvane::query {
namespace {

struct OperatorSql {
  std::string_view op;
  std::string_view sql;
};

constexpr std::array<OperatorSql, 7> kComparisonOperators{{
    {"eq", "="},
    {"neq", "!="},
    {"gt", ">"},
    {"gte", ">="},
    {"lt", "<"},
    {"lte", "<="},
    {"like", "LIKE"},
}};

constexpr std::array<OperatorSql, 2> kNullOperators{{
    {"is_null", "IS NULL"},
    {"is_not_null", "IS NOT NULL"},
}};

constexpr std::array<std::string_view, 5> kAggregateFunctions{"SUM", "COUNT", "AVG", "MIN", "MAX"};

template <size_t N>
const OperatorSql* FindOperator(const std::array<OperatorSql, N>& table, std::string_view op) {
  for (const auto& entry : table) {
    if (entry.op == op) return &entry;
  }
  return nullptr;
}

std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('?');
  }
  return out;
}

Condition ListLeaf(const std::string& quoted, bool in, const FilterValue& value) {
  if (value.is_null()) return {quoted + (in ? " IS NULL" : " IS NOT NULL"), {}};
  if (value.is_array()) {
    const auto& list = value.get_array();
    if (list.empty()) return {in ? "(1=0)" : "(1=1)", {}};
    Condition c{quoted + (in ? " IN (" : " NOT IN (") + Placeholders(list.size()) + ")", {}};
    c.args.reserve(list.size());
    for (const auto& el : list) c.args.push_back(ArgOf(el));
    return c;
  }
  return {quoted + (in ? " = ?" : " <> ?"), {ArgOf(value)}};
}

}  // namespace

bool ValidOperator(std::string_view op) {
  return FindOperator(kComparisonOperators, op) != nullptr ||
         FindOperator(kNullOperators, op) != nullptr || op == "in" || op == "not_in";
}

Result<Condition> BuildLeaf(const Dialect& d, std::string_view column, std::string_view op,
                            const FilterValue& value) {
  std::string quoted = d.QuoteIdent(column);
  if (const auto* null_op = FindOperator(kNullOperators, op)) {
    return Condition{quoted + " " + std::string(null_op->sql), {}};
  }
  if (op == "in" || op == "not_in") return ListLeaf(quoted, op == "in", value);
  if (const auto* cmp = FindOperator(kComparisonOperators, op)) {
    if (op == "like") {
      sql::Value arg = value.is_string() ? sql::Value("%" + std::string(value.get_string()) + "%")
                                         : ArgOf(value);
      return Condition{CastToText(d, quoted) + " LIKE ?", {std::move(arg)}};
    }
    return Condition{quoted + " " + std::string(cmp->sql) + " ?", {ArgOf(value)}};
  }
  return Errorf("unsupported filter operator: {}", Quote(op));
}

Result<std::optional<Condition>> BuildFilterNode(const Dialect& d, const FilterNode& node) {
  if (!node.children.has_value()) {
    if (node.column.empty()) return std::optional<Condition>();
    OX_ASSIGN_OR_RETURN(Condition leaf, BuildLeaf(d, node.column, node.op, node.value));
    return std::optional<Condition>(std::move(leaf));
  }
  std::vector<Condition> parts;
  for (const auto& child : *node.children) {
    OX_ASSIGN_OR_RETURN(std::optional<Condition> part, BuildFilterNode(d, child));
    if (part) parts.push_back(std::move(*part));
  }
  if (parts.empty()) return std::optional<Condition>();
  if (parts.size() == 1) return std::optional<Condition>(std::move(parts.front()));
  std::string_view joiner = node.conjunction == "OR" ? " OR " : " AND ";
  Condition out{"(", {}};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.sql.append(joiner);
    out.sql.append(parts[i].sql);
    for (auto& arg : parts[i].args) out.args.push_back(std::move(arg));
  }
  out.sql.push_back(')');
  return std::optional<Condition>(std::move(out));
}

Condition KeyListCondition(std::string_view quoted_column, const std::vector<sql::Value>& keys) {
  if (keys.empty()) return {"(1=0)", {}};
  return {std::string(quoted_column) + " IN (" + Placeholders(keys.size()) + ")", keys};
}

bool IsAggregateFunction(std::string_view fn) {
  for (auto known : kAggregateFunctions) {
    if (fn == known) return true;
  }
  return false;
}

Status CheckAggregateFunction(std::string_view fn) {
  if (IsAggregateFunction(fn)) return Status();
  return Errorf("unsupported aggregate function: {}", Quote(fn));
}

}  // namespace oxvane::query
