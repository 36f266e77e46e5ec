#pragma once

// JSON in and out. Values are Boost.JSON values; this module owns the one writer
// whose output form every stored JSON text and every answer uses:
// compact; the keys of a Value's objects (maps: records of user rows, free-form
// objects) in ascending byte order, the keys of described structs (record.h)
// in their declared order; "<", ">", "&", U+2028 and U+2029
// escaped as \u003c, \u003e, \u0026, \u2028, \u2029; invalid UTF-8 replaced by
// U+FFFD; integers as integers; doubles in the shortest text that reads back to
// the same value, in exponent form below 1e-6 and from 1e21 on.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "lib/base/result.h"

namespace oxvane::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// The canonical text of `v` (no trailing line feed).
std::string Write(const Value& v);
void WriteTo(std::string* out, const Value& v);

// Parses one JSON text (surrounding white space allowed, nothing else after it).
Result<Value> Parse(std::string_view text);
// Parses the first JSON value of `text` (leading white space allowed) and
// ignores whatever follows it, as request bodies are read.
Result<Value> ParseFirst(std::string_view text);

// The shortest round-trip text of a double as Write prints it (no NaN/Inf: those
// are written as null).
std::string FormatDouble(double d);

// The bytes a value holds, roughly and cheaply: a text's bytes, 8 for a number,
// boolean or null, and for lists and maps 8 an element plus the keys' bytes.
// Counting stops once it is past `cap` (the result is then above `cap`).
size_t ValueBytes(const Value& v, size_t cap = SIZE_MAX);
size_t ValueBytes(const Object& o, size_t cap = SIZE_MAX);

// The pieces of the writer, for the record writer of record.h: a quoted,
// escaped string and a double as FormatDouble prints it.
void AppendString(std::string* out, std::string_view s);
void AppendDouble(std::string* out, double d);

}  // namespace oxvane::json
