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

// Appends the JSON text of a driver value exactly as json::Write would print
// query::JsonValueOf(v), without building the value.
void AppendRecordValue(std::string* out, const sql::Value& v);
// The same for a cell as the driver holds it.
void AppendRecordCell(std::string* out, const sql::CellView& c);

}  // namespace oxvane::records
