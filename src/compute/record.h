#pragma once

// A record while the computed columns of its page are filled: a map from text
// key to value. Keys of stored columns are the column names the database
// returned; computed values are written under their column's name; effective
// names are applied by the callers afterwards. Stored values are the driver's
// values normalised to JSON (NormalizeDriverValue: byte strings as text, times as
// RFC 3339 text); computed values are JSON (lists of linked rows, child rows,
// attachment references, the "_fk_display" maps).

#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "lib/sql/sql.h"

namespace oxvane::compute {

using Record = boost::json::object;
using Records = std::vector<Record>;

// The one conversion of a driver value into a record value.
boost::json::value NormalizeDriverValue(const sql::Value& v);

}  // namespace oxvane::compute
