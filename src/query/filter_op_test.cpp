#include "query/filter_op.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/filter.h"

namespace oxvane::query {
namespace {

// Every operator reads from its text and writes back the same text, which is
// exactly the text the filter tree accepts; anything else reads as nothing.
TEST(FilterOpTest, TextsReadAndWriteBack) {
  for (const std::string text :
       {"eq", "neq", "gt", "gte", "lt", "lte", "like", "is_null", "is_not_null", "in", "not_in"}) {
    SCOPED_TRACE(text);
    std::optional<FilterOp> op = ParseFilterOp(text);
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(ToString(*op), text);
  }
  for (const std::string text : {"", "EQ", "Eq", "eq ", "=", "between", "isnull", "not in"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseFilterOp(text).has_value());
  }
}

}  // namespace
}  // namespace oxvane::query
