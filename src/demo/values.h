#pragma once

// The comparisons behind the seeder's idempotent steps, the record IDs and the
// plain text form of values in report lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/time.h"
#include "lib/json/json.h"

namespace oxvane::demo {

// The namespace of the record IDs.
inline constexpr std::string_view kRecordNamespace = "6f1d2a8e-3c4b-5d6e-9f70-8a1b2c3d4e5f";

// The fixed primary key of a demo record: the version-5 UUID of
// "<table>/<key>" in kRecordNamespace, canonical lower-case form.
std::string RecId(std::string_view table, std::string_view key);

// The first entry of `list` whose `field` holds exactly the text `value`, or
// null: how a step finds its object in a listed collection.
const json::Object* FindByField(const std::vector<json::Object>& list, std::string_view field,
                                std::string_view value);

// The value under `key` of an object, or null when `v` is no object or has
// no such key.
const json::Value* Member(const json::Value& v, std::string_view key);

// The value under `key` when it is text, else "".
std::string Str(const json::Object& obj, std::string_view key);
std::string Str(const json::Value& v, std::string_view key);

// `v` in its plain JSON form: every number a double, the rest as it is, so a
// value built in the program and one decoded from an answer compare alike.
json::Value Normalize(const json::Value& v);

// The lenient comparison of a wanted value with the server's (both normalised
// first): empty matches empty, booleans match "1"/"true" and non-zero numbers,
// numbers match numeric text within 1e-9, objects and lists match JSON text,
// and texts match equal instants and numbers in their plain decimal form.
bool SameValue(const json::Value& want, const json::Value& have);

// A time in one of the forms "2026-12-14T09:30:00Z" (or an offset),
// "2026-12-14T09:30:00", "2026-12-14 09:30:00" or "2026-12-14"; without a
// zone UTC. nullopt when `s` is none of them.
std::optional<SystemTime> ParseTime(std::string_view s);

// The keys of `want` whose value is not SameValue with `have`'s (a missing key
// counts as null), in ascending byte order. Keys only `have` holds are ignored.
std::vector<std::string> DiffFields(const json::Object& want, const json::Object& have);

// Null, "", [] or {}.
bool IsEmpty(const json::Value& v);

// `text` cut to at most `limit` bytes followed by " ..." when longer; the cut
// falls before a character, never inside one.
std::string Cut(std::string_view text, size_t limit);

// Deep equality of two normalised values (object keys in any order).
bool DeepEqual(const json::Value& a, const json::Value& b);

// True when every key of `want` has a DeepEqual value (both normalised) under
// the same key of `have`; keys only `have` holds are ignored. An empty `want`
// matches anything, a `have` that is absent or not an object only an empty
// `want`.
bool IncludesKeys(const json::Object& want, const json::Value* have);

// A value in its plain text form for report lines: numbers in their shortest
// form (5610, 27.5), text without quotes, null as "<nil>", a list as
// "[a b]", an object as "map[k:v k2:v2]" with keys sorted.
std::string PlainText(const json::Value& v);
// A number in its shortest decimal form without exponent ("0.5", "100",
// "1000000").
std::string PlainNumber(double d);

}  // namespace oxvane::demo
