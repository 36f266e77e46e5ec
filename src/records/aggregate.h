#pragma once

// Summaries over computed columns: the reduction of a column's values.

#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace oxvane::records {

// "COUNT" the non-null values; "SUM"/"AVG" as floats (null when a value is not
// numeric or none is given); "MIN"/"MAX" numerically or, when the first value is
// not numeric, by printed form; anything else null. Nulls are skipped.
boost::json::value ReduceAggregate(std::string_view function,
                                   const std::vector<const boost::json::value*>& values);

}  // namespace oxvane::records
