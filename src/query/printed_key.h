#pragma once

// The printed key: the one text rendering by which keys from different tables,
// drivers and plug-ins are compared. Both sides of every key comparison go
// through it, so an integer 42 read from one table matches the text "42" stored
// in another, while a float decoded from JSON matches an integer key only while
// both print alike (42 does, 1000000, printed 1e+06, does not).
//
// Forms: text as it is; integers in decimal; floats in the shortest text that
// reads back to the same number, without a fraction when whole, in exponent form
// (sign, at least two exponent digits: 1e+06, 2.5e-05) when the decimal exponent
// is below -4 or 6 or more; NaN, +Inf, -Inf; true/false; a time as
// "2006-01-02 15:04:05.999999999 +0000 UTC" (fraction only when not zero); null
// as <nil>. JSON lists and objects print as their compact JSON text. A JSON
// integer prints as an integer: code that takes keys from untyped JSON (where
// every number is a double) converts them to doubles first, as FilterNode does.

#include <string>

#include <boost/json/value.hpp>

#include "lib/sql/sql.h"

namespace oxvane::query {

std::string PrintedKey(const sql::Value& v);
std::string PrintedKey(const boost::json::value& v);

// The float form above on its own.
std::string PrintedFloat(double d);

}  // namespace oxvane::query
