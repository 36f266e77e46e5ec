#pragma once

// Display formats: how a column's values are presented (stored values never
// change). The thirteen format names, which columns may take which format, and
// the one check and normalisation of a format's configuration object. Every
// configuration the system stores went through ValidateFormatConfig, so stored
// texts always have the fixed key order of their format.
//
// Pure functions over fixed tables; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "metastore/field_kind.h"
#include "schema/ui_type.h"

namespace oxvane::tables {

inline constexpr std::string_view kFormatPlain = "plain";

// One of "plain", "label", "tags", "date_format", "number_format", "markdown",
// "email", "phone", "url", "button", "data_size", "color", "duration".
bool IsDisplayFormat(std::string_view name);

// Whether a column of `kind` (nullopt: a stored kind that names none) and
// `ui_type` may take `format` (a known format name). The error's text is the
// refusal message shown to the client ("label/tags formatting only applies to
// text columns", ...).
Status CheckFormatFitsColumn(std::string_view format, std::optional<metastore::FieldKind> kind,
                             schema::UIType ui_type);

// Checks the configuration `raw` (JSON text; empty or null: every key takes its
// default) of `format` and returns it re-encoded in the format's fixed key
// order; unknown keys are dropped. Formats without configuration give "{}"
// without reading `raw`. Errors are the client-facing messages:
// "invalid format_config: <decoder error>", "unknown target: <quoted target>",
// "label is required", "label value cannot be empty", "unknown label color: <quoted color>",
// "order must list exactly the same values as colors", "order references
// unknown value <quoted value>", "order lists value <quoted value> more than
// once", "unknown duration unit: <quoted unit>", "unknown data size unit:
// <quoted unit>", "unknown date_format: <quoted format>", "unknown time_format:
// <quoted format>", "unknown number style: <quoted style>", "decimals out of
// range: <n>", "unknown currency: <quoted code>", "unknown temperature_unit:
// <quoted unit>", "unsupported display_format: <quoted format>". Colour entries are checked in
// ascending order of their values, so the same input always reports the same entry.
Result<std::string> ValidateFormatConfig(std::string_view format, std::string_view raw);

// The whole check of a format set on a column, as the format endpoint makes
// it: a known format name ("unknown display_format: <quoted format>"), one that fits the
// column (CheckFormatFitsColumn), and a configuration that passes
// ValidateFormatConfig. Returns the configuration text to store.
Result<std::string> CheckColumnFormat(std::string_view format, std::string_view raw_config,
                                      std::optional<metastore::FieldKind> kind,
                                      schema::UIType ui_type);

// The stored configuration of a column as the JSON object text answers and
// documents carry, keys in the format's order. Stored texts are the format
// check's own output, so checking again gives them back unchanged; a text
// that does not check (never written by this system) shows as the object it
// reads as, or {}. An empty text gives {}.
std::string FormatConfigJSON(std::string_view format, std::string_view stored);

// The number format a column switched to a numeric UI type takes when its
// format was "plain": 0 decimals for "number", 2 for "decimal". Empty for any
// other UI type.
std::string DefaultNumberFormatConfig(schema::UIType ui_type);

}  // namespace oxvane::tables
