#pragma once

#include <boost/json/value.hpp>

#include "lib/sql/sql.h"

namespace oxvane::query {

// A database value as JSON, as records and filter operands carry it: null,
// booleans, integers and floats keep their kind; text (byte strings included)
// stays text; a time becomes RFC 3339 text in UTC with the fraction of a second
// only when it is not zero.
boost::json::value JsonValueOf(const sql::Value& v);

}  // namespace oxvane::query
