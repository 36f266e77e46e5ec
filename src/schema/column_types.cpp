#include "schema/column_types.h"

#include <optional>

#include "lib/base/strings.h"
#include "query/dialect.h"

namespace oxvane::schema {
namespace {

struct NativeTypes {
  std::string_view ui_type;
  std::string_view postgres, mysql, sqlite;
};

constexpr std::array<NativeTypes, 10> kNativeTypes{{
    {"text", "VARCHAR(255)", "VARCHAR(255)", "TEXT"},
    {"long_text", "TEXT", "TEXT", "TEXT"},
    {"number", "INTEGER", "INT", "INTEGER"},
    {"decimal", "NUMERIC(10,2)", "DECIMAL(10,2)", "NUMERIC"},
    {"boolean", "BOOLEAN", "BOOLEAN", "INTEGER"},
    {"date", "DATE", "DATE", "TEXT"},
    {"datetime", "TIMESTAMP", "DATETIME", "TEXT"},
    {"uuid", "UUID", "CHAR(36)", "TEXT"},
    {"json", "JSONB", "JSON", "TEXT"},
    {"auto_number", "BIGINT", "BIGINT", "INTEGER"},
}};

struct InferRule {
  std::array<std::string_view, 2> needles;  // either one matches; "" is unused
  std::string_view ui_type;
};

// Order matters: the first rule whose text occurs decides.
constexpr std::array<InferRule, 9> kInferRules{{
    {{"uuid", ""}, "uuid"},
    {{"bool", "tinyint(1)"}, "boolean"},
    {{"json", ""}, "json"},
    {{"timestamp", "datetime"}, "datetime"},
    {{"date", ""}, "date"},
    {{"numeric", "decimal"}, "decimal"},
    {{"int", ""}, "number"},
    {{"char", ""}, "text"},
    {{"text", "clob"}, "long_text"},
}};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

}  // namespace

bool IsCreatableUIType(std::string_view ui_type) { return Contains(kCreatableUITypes, ui_type); }
bool IsNumericUIType(std::string_view ui_type) { return Contains(kNumericUITypes, ui_type); }

Result<std::string> NativeType(std::string_view dialect_name, std::string_view ui_type) {
  std::optional<query::DialectKind> dialect = query::ParseDialectKind(dialect_name);
  if (!dialect) return Errorf("unknown dialect {}", Quote(dialect_name));
  std::string_view NativeTypes::*column = &NativeTypes::sqlite;
  switch (*dialect) {
    case query::DialectKind::kPostgres:
      column = &NativeTypes::postgres;
      break;
    case query::DialectKind::kMySQL:
      column = &NativeTypes::mysql;
      break;
    case query::DialectKind::kSQLite:
      column = &NativeTypes::sqlite;
      break;
  }
  for (const auto& row : kNativeTypes) {
    if (row.ui_type == ui_type) return std::string(row.*column);
  }
  return Errorf("unknown ui_type {}", Quote(ui_type));
}

std::string InferUIType(std::string_view native_type) {
  std::string lower = ToLower(native_type);
  for (const auto& rule : kInferRules) {
    for (auto needle : rule.needles) {
      if (!needle.empty() && lower.find(needle) != std::string::npos) {
        return std::string(rule.ui_type);
      }
    }
  }
  return "text";
}

bool AggregateNeedsNumericUIType(std::string_view function) {
  return function == "SUM" || function == "AVG";
}

}  // namespace oxvane::schema
