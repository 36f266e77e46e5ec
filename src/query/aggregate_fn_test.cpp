#include "query/aggregate_fn.h"

#include <string>

#include <gtest/gtest.h>

namespace oxvane::query {
namespace {

// The five functions read from their upper-case names and write them back;
// any other spelling, letter case included, is refused with the one message.
TEST(AggregateFnTest, NamesReadWriteBackAndRefuseTheRest) {
  struct Case {
    std::string_view text;
    std::optional<AggregateFn> want;
    bool needs_numbers = false;
  };
  const Case cases[] = {
      {"SUM", AggregateFn::kSum, true},
      {"COUNT", AggregateFn::kCount},
      {"AVG", AggregateFn::kAvg, true},
      {"MIN", AggregateFn::kMin},
      {"MAX", AggregateFn::kMax},
      {"sum", std::nullopt},
      {"Avg", std::nullopt},
      {"count", std::nullopt},
      {"SUM ", std::nullopt},
      {"", std::nullopt},
      {"MEDIAN", std::nullopt},
      {"median", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ParseAggregateFn(c.text), c.want);
    Result<AggregateFn> read = ReadAggregateFn(c.text);
    if (c.want) {
      ASSERT_TRUE(read.ok()) << read.status().message();
      EXPECT_EQ(*read, *c.want);
      EXPECT_EQ(ToString(*c.want), c.text);
      EXPECT_EQ(NeedsNumbers(*c.want), c.needs_numbers);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.status().message(),
                "unsupported aggregate function: \"" + std::string(c.text) + "\"");
    }
  }
}

}  // namespace
}  // namespace oxvane::query
