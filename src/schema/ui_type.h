#pragma once

// The built-in UI types of columns. Field-type plug-ins may contribute other
// UI types, so the set is open: a text that names no built-in type classifies
// as kOther and stays the column's own text, never rewritten.

#include <array>
#include <string_view>

#include "lib/base/enum_names.h"

namespace oxvane::schema {

enum class UIType {
  kText,
  kLongText,
  kNumber,
  kDecimal,
  kBoolean,
  kDate,
  kDateTime,
  kUUID,
  kJSON,
  kAutoNumber,
  kOther,  // any other text; a plug-in's type or one no code knows
};

inline constexpr std::array<std::string_view, 10> kBuiltinUITypeNames = {
    "text", "long_text", "number", "decimal", "boolean",
    "date", "datetime",  "uuid",   "json",    "auto_number"};

// The built-in type's name; "" for kOther, whose text is the column's own.
constexpr std::string_view ToString(UIType t) {
  return t == UIType::kOther ? std::string_view() : kBuiltinUITypeNames[static_cast<size_t>(t)];
}

// The built-in type named exactly by `text` (letter case counts), else kOther.
constexpr UIType ParseUIType(std::string_view text) {
  return EnumNamed<UIType>(kBuiltinUITypeNames, text).value_or(UIType::kOther);
}

// The types SUM and AVG may be applied to: kNumber and kDecimal.
constexpr bool IsNumeric(UIType t) { return t == UIType::kNumber || t == UIType::kDecimal; }

}  // namespace oxvane::schema
