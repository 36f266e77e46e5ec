#include "compute/aggregate.h"

#include <charconv>
#include <cmath>
#include <string>

#include "lib/base/strings.h"
#include "query/printed_key.h"

namespace oxvane::compute {
namespace {

namespace bj = boost::json;

std::optional<double> ParseFloatText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  }
  std::string lower = ToLower(s);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (lower == "nan") return std::nan("");
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // "inf"/"nan" spellings were handled above; from_chars takes more of them.
  if (!std::isfinite(d)) return std::nullopt;
  return negative ? -d : d;
}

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
      return static_cast<double>(v.get_int64());
    case bj::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case bj::kind::double_:
      return v.get_double();
    case bj::kind::string:
      return ParseFloatText(v.get_string());
    default:
      return std::nullopt;
  }
}

bj::value ReduceAggregate(std::string_view function, const std::vector<bj::value>& values) {
  if (function == "COUNT") {
    int64_t n = 0;
    for (const auto& v : values) n += v.is_null() ? 0 : 1;
    return n;
  }
  if (function == "SUM" || function == "AVG") {
    double sum = 0;
    int64_t n = 0;
    for (const auto& v : values) {
      if (v.is_null()) continue;
      std::optional<double> d = ToFloat64(v);
      if (!d) return nullptr;
      sum += *d;
      ++n;
    }
    if (n == 0) return nullptr;
    return function == "SUM" ? sum : sum / static_cast<double>(n);
  }
  if (function == "MIN") return MinMax(false, values);
  if (function == "MAX") return MinMax(true, values);
  return nullptr;
}

}  // namespace oxvane::compute
