#include "compute/aggregate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "compute/related_rows.h"
#include "lib/json/json.h"

namespace oxvane::compute {
namespace {

namespace bj = boost::json;

TEST(ReduceAggregateTest, Cases) {
  using F = query::AggregateFn;
  struct Case {
    query::AggregateFn fn;
    std::vector<bj::value> values;
    std::string want;  // JSON text of the result
  };
  const Case cases[] = {
      {F::kSum, {1, nullptr, "2.5", 3}, "6.5"},
      {F::kAvg, {1, nullptr, "2.5", 3}, json::Write(6.5 / 3)},
      {F::kCount, {1, nullptr, "2.5", 3}, "3"},
      {F::kSum, {1, "x"}, "null"},
      {F::kSum, {}, "null"},
      {F::kAvg, {nullptr}, "null"},
      {F::kCount, {}, "0"},
      {F::kCount, {nullptr}, "0"},
      {F::kSum, {2, 3}, json::Write(5.0)},  // a float even over integers
      {F::kMin, {"10", 9}, "9"},            // numeric: the text 10 converts
      {F::kMin, {"b", 10, "a"}, "10"},      // text: "10" sorts first
      {F::kMax, {2, "x", 5}, "5"},          // the text x is skipped
      {F::kMax, {3, 3.0}, "3"},             // ties keep the first
      {F::kMax, {nullptr, nullptr}, "null"},
      {F::kMin, {"5", 7}, "\"5\""},  // the winner as given
      // Unsigned integers (MySQL UNSIGNED) are numbers like any other.
      {F::kSum, {uint64_t{18446744073709551615u}, 1}, json::Write(18446744073709551616.0)},
      {F::kMax, {uint64_t{18446744073709551615u}, 5}, "18446744073709551615"},
      {F::kMin, {uint64_t{7}, 5}, "5"},
      // Text outside the float range, booleans and maps do not convert.
      {F::kSum, {"1e999"}, "null"},
      {F::kSum, {true}, "null"},
      {F::kSum, {"+1.5", "-0.5", " 1"}, "null"},
      {F::kSum, {"+1.5", "-0.5", "1e1"}, json::Write(11.0)},
  };
  for (const auto& c : cases) {
    bj::array shown(c.values.begin(), c.values.end());
    EXPECT_EQ(json::Write(ReduceAggregate(c.fn, c.values)), c.want)
        << ToString(c.fn) << " over " << json::Write(shown);
  }
}

TEST(ReduceAggregateTest, NotANumberNeverWinsAComparison) {
  EXPECT_EQ(json::Write(ReduceAggregate(query::AggregateFn::kMax, {3, "nan", 5})), "5");
  EXPECT_TRUE(std::isnan(ToFloat64(bj::value("NaN")).value()));
  EXPECT_EQ(ToFloat64(bj::value("-Infinity")).value(), -HUGE_VAL);
}

TEST(MatchKeyTest, NumbersMatchByValue) {
  struct Case {
    bj::value v;
    std::string want;
  };
  const Case cases[] = {
      {1000000, "1000000"},
      {1e6, "1000000"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {18446744073709551616.0 / 2, "9223372036854775808"},
      {-0.0, "0"},
      {2.5, "2.5"},
      {1e300, "1e+300"},
      {"1000000", "1000000"},
      {"x", "x"},
      {true, "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchKey(c.v), c.want) << json::Write(c.v);
  EXPECT_EQ(json::Write(KeyList({1e6, 2.5, "7"})), "[1000000,2.5,\"7\"]");
}

}  // namespace
}  // namespace oxvane::compute
