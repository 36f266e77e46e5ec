#pragma once

// Codecs for the JSON texts the catalogue, definition and view stores keep in
// TEXT columns. Writing always goes through the canonical writer of lib/json;
// reading is lenient the way the stored texts need it: object keys match
// without regard to letter case, unknown keys are ignored, JSON null reads as
// "no value".

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/json.h"

namespace oxvane::metastore {

// A JSON array of strings, e.g. ["a","b"]; [] for an empty list.
std::string EncodeStringList(std::span<const std::string> items);
// Reads an array of strings; null gives std::nullopt, a null element the empty
// text. Anything else (not an array, a non-string element, invalid JSON) fails.
Result<std::optional<std::vector<std::string>>> DecodeStringList(std::string_view text);

// A JSON object of string values, keys in ascending byte order; {} when empty.
std::string EncodeStringMap(const std::map<std::string, std::string>& items);
// Reads an object of string values; null gives std::nullopt, a member whose
// value is null the empty text. A member of any other type fails.
Result<std::optional<std::map<std::string, std::string>>> DecodeStringMap(std::string_view text);

// The member of `obj` named `key`: an exact match first, else the first member
// whose name equals it without regard to ASCII letter case; nullptr if none.
const json::Value* FindMemberFold(const json::Object& obj, std::string_view key);

// Typed reads of an optional member for lenient struct decoding: an absent or
// null member leaves `out` unchanged; a member of another type fails with a
// message naming `key`.
Status ReadStringMember(const json::Object& obj, std::string_view key, std::string* out);
Status ReadBoolMember(const json::Object& obj, std::string_view key, bool* out);

}  // namespace oxvane::metastore
