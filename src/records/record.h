#pragma once

// Records as the record routes hold them: maps from text key to JSON value
// (the same type the computed-field evaluator fills), and the one conversion of
// driver values into record values.

#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "lib/sql/sql.h"

namespace oxvane::records {

using Record = boost::json::object;
using Records = std::vector<Record>;

// null, booleans, integers and floats keep their kind; text (byte strings
// included) stays text; a time becomes RFC 3339 text in UTC with the fraction of
// a second only when it is not zero.
boost::json::value RecordValueOf(const sql::Value& v);

// Appends the JSON text of a driver value exactly as json::Write would print
// RecordValueOf(v), without building the value.
void AppendRecordValue(std::string* out, const sql::Value& v);

}  // namespace oxvane::records
