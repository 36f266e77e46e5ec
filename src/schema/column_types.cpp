/*
 * Translates built-in UI types to native column types through one constant table, and native types
 * back through an ordered list of substring rules. The two tables are independent, and a round
 * trip can change the type: sqlite gives kUUID as TEXT, which InferUIType reads as kLongText. A
 * new built-in type needs its own table row, its own case in the switch and, where its native text
 * is distinctive, its own rule.
 */
#include "schema/column_types.h"

#include <optional>

#include "lib/base/strings.h"
#include "query/dialect.h"

namespace oxvane::schema {
namespace {

struct NativeTypes {
  UIType ui_type;
  std::string_view postgres, mysql, sqlite;
};

// kOther has no row, so the search in NativeType runs off the end and reports the type as unknown.
constexpr std::array<NativeTypes, 10> kNativeTypes{{
    {UIType::kText, "VARCHAR(255)", "VARCHAR(255)", "TEXT"},
    {UIType::kLongText, "TEXT", "TEXT", "TEXT"},
    {UIType::kNumber, "INTEGER", "INT", "INTEGER"},
    {UIType::kDecimal, "NUMERIC(10,2)", "DECIMAL(10,2)", "NUMERIC"},
    {UIType::kBoolean, "BOOLEAN", "BOOLEAN", "INTEGER"},
    {UIType::kDate, "DATE", "DATE", "TEXT"},
    {UIType::kDateTime, "TIMESTAMP", "DATETIME", "TEXT"},
    {UIType::kUUID, "UUID", "CHAR(36)", "TEXT"},
    {UIType::kJSON, "JSONB", "JSON", "TEXT"},
    {UIType::kAutoNumber, "BIGINT", "BIGINT", "INTEGER"},
}};

struct InferRule {
  std::array<std::string_view, 2> needles;  // either one matches; "" is unused
  UIType ui_type;
};

// Order matters: the first rule whose text occurs decides.
constexpr std::array<InferRule, 9> kInferRules{{
    {{"uuid", ""}, UIType::kUUID},
    {{"bool", "tinyint(1)"}, UIType::kBoolean},
    {{"json", ""}, UIType::kJSON},
    {{"timestamp", "datetime"}, UIType::kDateTime},
    {{"date", ""}, UIType::kDate},
    {{"numeric", "decimal"}, UIType::kDecimal},
    {{"int", ""}, UIType::kNumber},
    {{"char", ""}, UIType::kText},
    {{"text", "clob"}, UIType::kLongText},
}};

}  // namespace

bool IsCreatableUIType(UIType ui_type) {
  switch (ui_type) {
    case UIType::kText:
    case UIType::kLongText:
    case UIType::kNumber:
    case UIType::kDecimal:
    case UIType::kBoolean:
    case UIType::kDate:
    case UIType::kDateTime:
    case UIType::kUUID:
    case UIType::kJSON:
      return true;
    case UIType::kAutoNumber:  // made only by its own endpoint
    case UIType::kOther:
      return false;
  }
  return false;
}

Result<std::string> NativeType(std::string_view dialect_name, const ColumnUIType& ui_type) {
  std::optional<query::DialectKind> dialect = query::ParseDialectKind(dialect_name);
  if (!dialect) return Errorf("unknown dialect {}", Quote(dialect_name));
  // The pointer to member picks the dialect's column once, so a single search loop serves all
  // three dialects.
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
    if (row.ui_type == ui_type.type()) return std::string(row.*column);
  }
  return Errorf("unknown ui_type {}", Quote(ui_type.text()));
}

// For example, tinyint(4) misses the kBoolean needle tinyint(1) and goes on to int, giving
// kNumber. The rule for datetime must stand before the one for date, which it contains.
UIType InferUIType(std::string_view native_type) {
  std::string lower = ToLower(native_type);
  for (const auto& rule : kInferRules) {
    for (auto needle : rule.needles) {
      // find returns 0 for an empty needle, so without this check the unused slot of the first
      // rule would turn every text into kUUID.
      if (!needle.empty() && lower.find(needle) != std::string::npos) {
        return rule.ui_type;
      }
    }
  }
  return UIType::kText;
}

}  // namespace oxvane::schema
