/*
 * Reduces a list of JSON values to one count, sum, average, minimum or maximum. ToFloat64 decides
 * what is a number for the sums and for MinMax, which falls back to comparing printed text.
 */
#include "compute/aggregate.h"

#include <string>

#include "compute/parse_float.h"
#include "query/printed_key.h"

namespace oxvane::compute {
namespace {

namespace bj = boost::json;

// The first non-null value fixes the mode for the whole list: in numeric mode later non-numbers
// are skipped, in text mode numbers are compared as printed. `best` points into `values`, so the
// winner keeps its original type.
bj::value MinMax(bool want_max, const std::vector<bj::value>& values) {
  const bj::value* best = nullptr;
  double best_number = 0;
  std::string best_text;
  bool numeric = false;
  for (const auto& v : values) {
    if (v.is_null()) continue;
    std::optional<double> n = ToFloat64(v);
    if (best == nullptr) {
      best = &v;
      numeric = n.has_value();
      if (numeric) {
        best_number = *n;
      } else {
        best_text = query::PrintedKey(v);
      }
      continue;
    }
    if (numeric) {
      if (!n) continue;
      // Strict comparison keeps the first of equal values and never lets a later NaN win.
      if (want_max ? *n > best_number : *n < best_number) {
        best = &v;
        best_number = *n;
      }
      continue;
    }
    std::string text = query::PrintedKey(v);
    if (want_max ? text > best_text : text < best_text) {
      best = &v;
      best_text = std::move(text);
    }
  }
  return best ? *best : bj::value(nullptr);
}

}  // namespace

std::optional<double> ToFloat64(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64:
      // Integers beyond 2^53 may round here, so close large values can tie.
      return static_cast<double>(v.get_int64());
    case bj::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case bj::kind::double_:
      return v.get_double();
    case bj::kind::string:
      return ParseFloat64(v.get_string());
    default:
      return std::nullopt;
  }
}

bj::value ReduceAggregate(query::AggregateFn function, const std::vector<bj::value>& values) {
  using query::AggregateFn;
  switch (function) {
    case AggregateFn::kCount: {
      int64_t n = 0;
      for (const auto& v : values) n += v.is_null() ? 0 : 1;
      return n;
    }
    case AggregateFn::kSum:
    case AggregateFn::kAvg: {
      double sum = 0;
      int64_t n = 0;
      for (const auto& v : values) {
        if (v.is_null()) continue;
        std::optional<double> d = ToFloat64(v);
        // One non-number voids the whole result, whereas MinMax skips it.
        if (!d) return nullptr;
        sum += *d;
        ++n;
      }
      if (n == 0) return nullptr;
      return function == AggregateFn::kSum ? sum : sum / static_cast<double>(n);
    }
    case AggregateFn::kMin:
      return MinMax(false, values);
    case AggregateFn::kMax:
      return MinMax(true, values);
  }
  return nullptr;
}

}  // namespace oxvane::compute
