#pragma once

// JSON in and out. Values are Boost.JSON values; this module owns the one writer
// whose output form every stored JSON text and every answer uses:
// compact; object keys in ascending byte order; "<", ">", "&", U+2028 and U+2029
// escaped as \u003c, \u003e, \u0026, \u2028, \u2029; invalid UTF-8 replaced by
// U+FFFD; integers as integers; doubles in the shortest text that reads back to
// the same value, in exponent form below 1e-6 and from 1e21 on.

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

// The shortest round-trip text of a double as Write prints it (no NaN/Inf: those
// are written as null).
std::string FormatDouble(double d);

// Pieces of the writer for code that streams JSON without building values
// first (record pages): a string quoted and escaped, and a double, exactly as
// Write prints them.
void AppendString(std::string* out, std::string_view s);
void AppendDouble(std::string* out, double d);

}  // namespace oxvane::json
