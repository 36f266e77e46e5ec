#include "records/in_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"

namespace oxvane::records {
namespace {

using ::testing::ElementsAre;

json::Value J(std::string_view text) { return *json::Parse(text); }

TEST(EvaluateFilterLeafTest, Operators) {
  struct Case {
    std::string v, op, x;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"11", "gt", "10", true},
           {"\"11\"", "gt", "10", true},  // numeric text compares as a number
           {"null", "gt", "10", false},
           {"null", "lt", "10", true},  // null sorts first
           {"null", "lte", "10", true},
           {"null", "neq", "10", true},
           {"null", "eq", "null", true},
           {"1", "eq", "null", false},
           {"10", "gte", "10.0", true},
           {"\"10\"", "lt", "9", false},
           {"\"10\"", "lt", "\"9 apples\"", true},  // text against text
           {"\"xaby\"", "like", "\"aB\"", true},
           {"\"ABC\"", "like", "\"aB\"", true},
           {"null", "like", "\"a\"", false},
           {"\"zz\"", "like", "5", true},  // a non-text pattern is empty
           {"\"GRÜN\"", "like", "\"grün\"", true},
           {"2", "in", "[1,\"2\"]", true},
           {"\"1\"", "in", "[1,\"2\"]", true},
           {"3", "in", "[1,2]", false},
           {"3", "in", "3", false},
           {"3", "not_in", "[1,2]", true},
           {"null", "not_in", "[1,2]", true},
           {"1", "not_in", "[1,2]", false},
           {"1", "not_in", "1", false},
           {"null", "is_null", "null", true},
           {"0", "is_null", "null", false},
           {"0", "is_not_null", "null", true},
           {"1", "between", "1", false},
           {"true", "eq", "\"true\"", true},  // by printed form
           {"1000000", "eq", "1e6", true},
       }) {
    SCOPED_TRACE(c.v + " " + c.op + " " + c.x);
    EXPECT_EQ(EvaluateFilterLeaf(J(c.v), c.op, J(c.x)), c.want);
  }
}

TEST(EvaluateFilterNodeTest, GroupsAndEmptyLeaves) {
  Record r = J(R"({"a":5,"b":"x"})").as_object();
  struct Case {
    std::string tree;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"or":[]})", true},
           {R"({"and":[]})", true},
           {R"({"op":"eq","val":1})", true},
           {R"({"or":[{"col":"a","op":"eq","val":1},{"col":"b","op":"eq","val":"x"}]})", true},
           {R"({"and":[{"col":"a","op":"eq","val":5},{"col":"b","op":"eq","val":"y"}]})", false},
           {R"({"col":"missing","op":"is_null"})", true},
       }) {
    SCOPED_TRACE(c.tree);
    auto node = query::FilterNode::UnmarshalJSON(c.tree);
    ASSERT_TRUE(node.ok());
    EXPECT_EQ(EvaluateFilterNode(r, *node), c.want);
  }
}

TEST(CompareTest, NumbersTextAndNulls) {
  EXPECT_EQ(CompareRecordValues(J("null"), J("null")), 0);
  EXPECT_EQ(CompareRecordValues(J("null"), J("0")), -1);
  EXPECT_EQ(CompareRecordValues(J("0"), J("null")), 1);
  EXPECT_EQ(CompareRecordValues(J("\"10\""), J("9")), 1);
  EXPECT_EQ(CompareRecordValues(J("\"b\""), J("\"a\"")), 1);
  EXPECT_EQ(CompareRecordValues(J("\"inf\""), J("1e300")), 1);
  EXPECT_EQ(ToComparableFloat(J("\" 1\"")).second, false);  // no surrounding blanks
  EXPECT_EQ(ToComparableFloat(J("\"-2.5e3\"")).first, -2500);
  EXPECT_EQ(ToComparableFloat(J("true")).second, false);
}

// Unsigned integers (MySQL UNSIGNED) are numbers like any other, and numbers
// compare exactly, also beyond what a double holds.
TEST(CompareTest, UnsignedAndLargeIntegers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  for (const Case& c : std::vector<Case>{
           {"18446744073709551615", "5", 1},
           {"5", "18446744073709551615", -1},
           {"18446744073709551615", "5.0", 1},
           {"18446744073709551615", "\"100\"", 1},
           {"-1", "18446744073709551615", -1},
           {"18446744073709551615", "18446744073709551614", 1},
           {"9223372036854775808", "9223372036854775807", 1},
           {"9007199254740993", "9007199254740992", 1},
           {"9007199254740993", "9007199254740992.0", 1},
           {"18446744073709551615", "1.8446744073709552e19", -1},
           {"7", "7.0", 0},
       }) {
    EXPECT_EQ(CompareRecordValues(J(c.a), J(c.b)), c.want) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(EvaluateFilterLeaf(J("18446744073709551615"), "gt", J("5.0")));
  EXPECT_TRUE(EvaluateFilterLeaf(J("18446744073709551615"), "in", J("[1, 18446744073709551615]")));
}

TEST(SortRecordsTest, StableAndNullsFirstAscending) {
  Records rs;
  for (const char* t : {R"({"id":1,"f":2})", R"({"id":2})", R"({"id":3,"f":"10"})",
                        R"({"id":4,"f":2})", R"({"id":5,"f":null})"}) {
    rs.push_back(J(t).as_object());
  }
  auto ids = [&] {
    std::vector<int64_t> out;
    for (const auto& r : rs) out.push_back(r.at("id").as_int64());
    return out;
  };
  SortRecordsInPlace(rs, {{"f", true}});
  EXPECT_THAT(ids(), ElementsAre(3, 1, 4, 2, 5));  // nulls last descending, ties stay
  SortRecordsInPlace(rs, {{"f", false}, {"id", true}});
  EXPECT_THAT(ids(), ElementsAre(5, 2, 4, 1, 3));
  SortRecordsInPlace(rs, {});
  EXPECT_THAT(ids(), ElementsAre(5, 2, 4, 1, 3));
}

}  // namespace
}  // namespace oxvane::records
