/*
 * Fixes the exact text of printed keys, since keys are matched by comparing that text. The first
 * two tests check the forms of floats and of database values one by one; the last compares JSON
 * keys with database keys, including a pair that must not match.
 */
#include "query/printed_key.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace oxvane::query {
namespace {

// The cases sit on both sides of each switch to exponent form: 0.0001 stays fixed and 0.00001 does
// not, 999999 stays fixed and 1000000 does not. Negative zero keeps its sign, so it does not match
// 0.
TEST(PrintedKeyTest, FloatsUseShortestFormWithGoExponentRule) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {5, "5"},
      {-5, "-5"},
      {0, "0"},
      {-0.0, "-0"},
      {42, "42"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000025, "2.5e-05"},
      {123456, "123456"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.5e-300, "1.5e-300"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintedFloat(c.in), c.want) << c.want;
}

TEST(PrintedKeyTest, DatabaseValues) {
  using namespace std::chrono;
  // The smallest int64_t is spelled as a subtraction because 9223372036854775808 without its minus
  // sign does not fit the type. The last time lies before 1970 and must still give a valid clock
  // time.
  struct Case {
    sql::Value in;
    std::string want;
  } cases[] = {
      {std::string("abc"), "abc"},
      {std::string(""), ""},
      {int64_t{42}, "42"},
      {int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1e6, "1e+06"},
      {true, "true"},
      {false, "false"},
      {sql::Null{}, "<nil>"},
      {SystemTime{} + seconds(1735732800), "2025-01-01 12:00:00 +0000 UTC"},
      {SystemTime{} + seconds(1735732800) + milliseconds(250), "2025-01-01 12:00:00.25 +0000 UTC"},
      {SystemTime{} + seconds(1) + nanoseconds(1), "1970-01-01 00:00:01.000000001 +0000 UTC"},
      {SystemTime{} - seconds(1), "1969-12-31 23:59:59 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintedKey(c.in), c.want);
}

TEST(PrintedKeyTest, JsonKeysMatchDatabaseKeysOnlyWhenPrintedAlike) {
  // A JSON number is a double: 42 matches the integer 42, 1000000 does not.
  EXPECT_EQ(PrintedKey(boost::json::value(42.0)), PrintedKey(sql::Value(int64_t{42})));
  EXPECT_NE(PrintedKey(boost::json::value(1000000.0)), PrintedKey(sql::Value(int64_t{1000000})));
  // The same number as above matches once it is held as an integer: the kind, not the value, picks
  // the form.
  EXPECT_EQ(PrintedKey(boost::json::value(int64_t{1000000})), "1000000");
  EXPECT_EQ(PrintedKey(boost::json::value("42")), PrintedKey(sql::Value(int64_t{42})));
  EXPECT_EQ(PrintedKey(boost::json::value(true)), "true");
  EXPECT_EQ(PrintedKey(boost::json::value(nullptr)), PrintedKey(sql::Value(sql::Null{})));
  // Object keys print in sorted order, so the order they were written in does not affect a match.
  EXPECT_EQ(PrintedKey(boost::json::parse(R"({"b":1,"a":[true]})")), R"({"a":[true],"b":1})");
}

}  // namespace
}  // namespace oxvane::query
