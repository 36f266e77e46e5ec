#pragma once

// The kinds of column (meta_columns.field_kind): a closed set, stored as its
// text, parsed once and switched over as an enum everywhere else.

#include <array>
#include <optional>
#include <string_view>

#include "lib/base/enum_names.h"
#include "lib/base/stored_enum.h"

namespace oxvane::metastore {

// kPhysical and kAutoNumber exist in the user's table; every other kind is
// computed on read.
enum class FieldKind {
  kPhysical,
  kAutoNumber,
  kFormula,
  kLookup,
  kRollup,
  kLinks,
  kChildRecords,
  kAttachment,
};

inline constexpr std::array<std::string_view, 8> kFieldKindNames = {
    "physical", "auto_number", "formula",       "lookup",
    "rollup",   "links",       "child_records", "attachment"};

constexpr std::string_view ToString(FieldKind k) { return kFieldKindNames[static_cast<size_t>(k)]; }

// The kind named exactly by `text` (letter case counts), or nullopt.
constexpr std::optional<FieldKind> ParseFieldKind(std::string_view text) {
  return EnumNamed<FieldKind>(kFieldKindNames, text);
}

// A column's kind as stored: the kind, or the stored text that names none
// (such a column is taken as computed and has no definition).
using StoredFieldKind = StoredEnum<FieldKind, kFieldKindNames>;

}  // namespace oxvane::metastore
