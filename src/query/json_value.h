#pragma once

#include <boost/json/value.hpp>

#include "lib/sql/sql.h"

namespace oxvane::query {

// A database value as JSON, as records and filter operands carry it: null,
// booleans, integers and finite floats keep their kind; a float JSON has no
// number for is the text sql::NonFiniteWord gives; text stays text (the drivers
// give binary values as PostgreSQL's hex text, "\x" and two lower-case hex
// digits per byte); a time becomes RFC 3339 text in UTC with the fraction of a
// second only when it is not zero.
boost::json::value JsonValueOf(const sql::Value& v);

}  // namespace oxvane::query
