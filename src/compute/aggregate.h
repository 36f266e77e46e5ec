#pragma once

// The one reduction of a list of values to an aggregate, used for summaries over
// computed columns.

#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "query/aggregate_fn.h"

namespace oxvane::compute {

// `function` over `values`; null values are skipped everywhere. COUNT gives an
// integer; SUM and AVG a float, or null when a value is not a number or none
// is left; MIN and MAX compare as numbers when the first value is one, else as
// printed text, and give the winning value as it was given. A list without
// values gives null (0 for COUNT). Never fails.
boost::json::value ReduceAggregate(query::AggregateFn function,
                                   const std::vector<boost::json::value>& values);

// The number a value stands for: integers (signed and unsigned), floats, and
// text that reads completely as a float within range (optional sign, decimal or
// exponent form, "inf", "infinity", "nan" in any case). Everything else has none.
std::optional<double> ToFloat64(const boost::json::value& v);

}  // namespace oxvane::compute
