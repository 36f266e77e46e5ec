#pragma once

// Binary values as the SQL layer hands them on: PostgreSQL's hex form of
// bytea, "\x" followed by two lower-case hex digits per byte, on every
// driver, so that a binary value is valid UTF-8 text wherever it goes (JSON,
// CSV, scripts) and is told from text by that form and its column's type.

#include <optional>
#include <string>
#include <string_view>

#include "lib/sql/sql.h"

namespace oxvane::sql {

// "\x" and two lower-case hex digits per byte of `bytes`.
std::string HexBytesText(std::string_view bytes);
// The same made the value `*v`, reusing the text buffer it holds (AssignText).
void AssignHexBytesText(std::string_view bytes, Value* v);

// The bytes of a text in that form ("\x" and pairs of hex digits, either
// case); nullopt for any other text.
std::optional<std::string> ParseHexBytesText(std::string_view text);

// True for a column's native type (as the catalogue names it, any case) that
// holds bytes: PostgreSQL bytea, MySQL BINARY, VARBINARY, the BLOBs and
// BIT(n), an SQLite type whose name contains "BLOB". PostgreSQL's bit strings
// ("bit", "bit varying") are text.
bool IsBinaryColumnType(std::string_view native_type);

}  // namespace oxvane::sql
