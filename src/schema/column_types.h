#pragma once

// The UI types of physical columns and their two mappings: to a native column
// type per dialect (whenever a column is created) and from a native type read
// from a catalogue back to a UI type (when a catalogue is synchronised).
//
// The tables are fixed constants; everything here is safe from any thread.

#include <array>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "schema/ui_type.h"

namespace oxvane::schema {

// The UI types a column may be given when a table or column is created or its
// UI type is set: every built-in type but "auto_number".
inline constexpr std::array<std::string_view, 9> kCreatableUITypes{
    "text", "long_text", "number", "decimal", "boolean", "date", "datetime", "uuid", "json"};

// Whether `ui_type` is one of kCreatableUITypes; a plug-in's type (kOther) is
// not.
bool IsCreatableUIType(UIType ui_type);

// The native type of a built-in UI type for a dialect name ("postgres",
// "mysql", "sqlite"). Errors: "unknown dialect <quoted name>", then "unknown
// ui_type <quoted text>" for kOther (a plug-in's type, which only its module
// can map).
Result<std::string> NativeType(std::string_view dialect_name, const ColumnUIType& ui_type);

// The UI type of a native type as a catalogue reports it, by ordered substring
// tests on its lower-cased text; kText when none matches. Never fails.
UIType InferUIType(std::string_view native_type);

}  // namespace oxvane::schema
