#pragma once

// The built-in UI types of columns. Field-type plug-ins may contribute other
// UI types, so the set is open: a text that names no built-in type classifies
// as kOther and stays the column's own text, never rewritten.

#include <array>
#include <string>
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

// A column's UI type as stored: a built-in type, or kOther with the text it
// was stored as (a plug-in's type, or one no code knows), kept so that it is
// shown, matched against plug-ins and written back unchanged.
class ColumnUIType {
 public:
  // kOther with an empty text: what an unset field reads as.
  ColumnUIType() = default;
  // Implicit, so a built-in type goes wherever a column's type is expected;
  // kOther gives an empty text.
  ColumnUIType(UIType type) : type_(type) {}  // NOLINT(google-explicit-constructor)

  // The built-in type `text` names exactly (letter case counts), else kOther
  // with `text` kept.
  static ColumnUIType FromText(std::string_view text) {
    ColumnUIType out(ParseUIType(text));
    if (out.type_ == UIType::kOther) out.other_ = std::string(text);
    return out;
  }

  UIType type() const { return type_; }
  // The text to store and show: the built-in name, else the text read.
  std::string_view text() const {
    return type_ == UIType::kOther ? std::string_view(other_) : ToString(type_);
  }

  bool operator==(const ColumnUIType&) const = default;
  // A type outside the built-in set matches kOther whatever its text.
  bool operator==(UIType type) const { return type_ == type; }

 private:
  UIType type_ = UIType::kOther;
  std::string other_;  // only for kOther
};

// The types SUM and AVG may be applied to: kNumber and kDecimal.
constexpr bool IsNumeric(UIType t) { return t == UIType::kNumber || t == UIType::kDecimal; }

}  // namespace oxvane::schema
