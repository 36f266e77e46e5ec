#pragma once

// The aggregate function of a summary or a rollup as a type. Requests and
// stored definitions name it in upper case; it is read once where it enters
// and travels as an AggregateFn to the statement builders and the in-memory
// reduction.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "lib/base/result.h"

namespace oxvane::query {

enum class AggregateFn { kSum, kCount, kAvg, kMin, kMax };

inline constexpr std::array<std::string_view, 5> kAggregateFnNames = {"SUM", "COUNT", "AVG", "MIN",
                                                                      "MAX"};

// The SQL name of the function, as requests and definitions spell it.
inline std::string_view ToString(AggregateFn fn) {
  return kAggregateFnNames[static_cast<size_t>(fn)];
}

// The function named exactly by `text` (upper case only), or nullopt.
std::optional<AggregateFn> ParseAggregateFn(std::string_view text);

// The same as a checked read: the function, or "unsupported aggregate
// function: <quoted text>".
Result<AggregateFn> ReadAggregateFn(std::string_view text);

// True for SUM and AVG, which only numbers can feed.
bool NeedsNumbers(AggregateFn fn);

}  // namespace oxvane::query
