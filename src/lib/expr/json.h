#pragma once

// Conversion between engine values and JSON values.

#include <boost/json/value.hpp>

#include "lib/expr/value.h"

namespace oxvane::expr {

class Vm;

// JSON numbers keep their kind (int64, uint64, double); objects become maps.
// Nesting deeper than kMaxValueDepth is cut off as nil. Strings are copied.
Value FromJson(const boost::json::value& v);
// Times become RFC 3339 text with the fraction when not zero, durations their
// nanoseconds, functions null; a non-finite float becomes null.
boost::json::value ToJson(const Value& v);

}  // namespace oxvane::expr
