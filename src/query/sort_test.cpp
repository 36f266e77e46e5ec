/*
 * Checks the exact JSON text written for sort lists, what a tolerant read accepts and which inputs
 * it refuses.
 */
#include "query/sort.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/json/json.h"

namespace oxvane::query {
namespace {

TEST(SortJsonTest, WritesColumnAndDescKeys) {
  EXPECT_EQ(json::Write(SortsToJson({{"b", true}, {"a", false}})),
            R"([{"Column":"b","Desc":true},{"Column":"a","Desc":false}])");
  EXPECT_EQ(json::Write(SortsToJson({})), "[]");
}

TEST(SortJsonTest, ReadsLeniently) {
  auto r = SortsFromJson(boost::json::parse(
      R"([{"Column":"b","Desc":true},{"column":"a","desc":false,"extra":1},{"COLUMN":"c"},null])"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The missing Desc reads as false, and the null element still yields an entry, with an empty
  // column name.
  std::vector<SortSpec> want{{"b", true}, {"a", false}, {"c", false}, {"", false}};
  EXPECT_EQ(*r, want);
  auto empty = SortsFromJson(boost::json::parse("null"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(SortJsonTest, RefusesWrongTypes) {
  // In turn: not an array, a numeric Column, a textual Desc, an element that is not an object.
  for (std::string_view text :
       {R"({"Column":"a"})", R"([{"Column":1}])", R"([{"Desc":"yes"}])", R"([5])"}) {
    EXPECT_FALSE(SortsFromJson(boost::json::parse(text)).ok()) << text;
  }
}

}  // namespace
}  // namespace oxvane::query
