/*
 * Reduces a list of value pointers to one JSON value, chosen by the function's name.
 * ReduceAggregate counts, sums and averages by itself and hands MIN and MAX to MinMax; both read
 * numbers through ToFloat, so numeric text counts as a number. Null pointers and JSON nulls are
 * passed over alike, and an unknown function name gives null.
 */
#include "records/aggregate.h"

#include <cmath>

#include "query/printed_key.h"
#include "records/in_memory.h"

namespace oxvane::records {
namespace {

std::pair<double, bool> ToFloat(const boost::json::value& v) {
  auto r = ToComparableFloat(v);
  if (r.second && v.is_string() && std::isinf(r.first)) {
    // Text beyond the float range does not convert (the words for infinity do).
    std::string_view s = v.get_string();
    if (s.find_first_of("0123456789") != std::string_view::npos) return {0, false};
  }
  return r;
}

// The first non-null value fixes the mode. If it is numeric, later values that do not convert are
// passed over; otherwise all compare as printed text, where "10" comes before "9". The strict
// comparisons keep the earliest of equal values.
boost::json::value MinMax(bool want_min, const std::vector<const boost::json::value*>& values) {
  const boost::json::value* best = nullptr;
  bool numeric = false;
  double best_num = 0;
  std::string best_text;
  for (const auto* v : values) {
    if (v == nullptr || v->is_null()) continue;
    if (best == nullptr) {
      best = v;
      auto [d, ok] = ToFloat(*v);
      numeric = ok;
      best_num = d;
      if (!numeric) best_text = query::PrintedKey(*v);
      continue;
    }
    if (numeric) {
      auto [d, ok] = ToFloat(*v);
      if (!ok) continue;
      if (want_min ? d < best_num : d > best_num) {
        best = v;
        best_num = d;
      }
    } else {
      std::string t = query::PrintedKey(*v);
      if (want_min ? t < best_text : t > best_text) {
        best = v;
        best_text = std::move(t);
      }
    }
  }
  return best != nullptr ? *best : boost::json::value();
}

}  // namespace

boost::json::value ReduceAggregate(std::string_view function,
                                   const std::vector<const boost::json::value*>& values) {
  if (function == "COUNT") {
    int64_t n = 0;
    for (const auto* v : values) n += v != nullptr && !v->is_null();
    return n;
  }
  if (function == "SUM" || function == "AVG") {
    double sum = 0;
    int64_t n = 0;
    for (const auto* v : values) {
      if (v == nullptr || v->is_null()) continue;
      auto [d, ok] = ToFloat(*v);
      // One value that does not convert voids the whole sum, whereas MinMax skips it.
      if (!ok) return nullptr;
      sum += d;
      ++n;
    }
    if (n == 0) return nullptr;
    return function == "SUM" ? sum : sum / static_cast<double>(n);
  }
  if (function == "MIN") return MinMax(true, values);
  if (function == "MAX") return MinMax(false, values);
  return nullptr;
}

}  // namespace oxvane::records
