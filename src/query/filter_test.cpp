/*
 * Pins down how filter trees are read from JSON, written back, and carried to and from database
 * values. Most cases go through UnmarshalJSON, either directly or through the Read helper, and
 * then look at the tree or at the text MarshalJSON gives for it. Unreadable input, unknown
 * operators and too deep nesting are checked by the error they return, down to its message,
 * because callers see that text. The last tests build nodes and operands in code instead of
 * reading them.
 */
#include "query/filter.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/json/json.h"

namespace oxvane::query {
namespace {

// A failed read is recorded as a test failure but does not stop the test: the caller gets an empty
// leaf and goes on. Tests therefore assert IsGroup() before they reach into children, which an
// empty leaf does not have.
FilterNode Read(std::string_view text) {
  auto r = FilterNode::UnmarshalJSON(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.status().message();
  return r.ok() ? *r : FilterNode{};
}

// An empty older-form array reads as an empty leaf, not as a group without children, so it cannot
// be told apart from {} or null afterwards.
TEST(FilterJsonTest, EmptyFormsReadAsEmptyNode) {
  for (std::string_view text : {"{}", "[]", "null", "  {}\n", "\t[ ]  "}) {
    FilterNode n = Read(text);
    EXPECT_TRUE(n.IsEmpty()) << text;
    EXPECT_FALSE(n.IsGroup()) << text;
    EXPECT_EQ(n.MarshalJSON(), "{}") << text;
  }
}

// Being a group does not survive a write here: {"and": []} reads as a group, is written as {}, and
// that text reads back as a leaf. Both are empty, so neither gives a condition.
TEST(FilterJsonTest, EmptyGroupStaysGroupAndWritesEmptyObject) {
  FilterNode n = Read(R"({"and": []})");
  ASSERT_TRUE(n.IsGroup());
  EXPECT_TRUE(n.children->empty());
  EXPECT_EQ(n.conjunction, "AND");
  EXPECT_TRUE(n.IsEmpty());
  EXPECT_EQ(n.MarshalJSON(), "{}");
}

// One tree covers nesting, and the nodes after it cover which keys count. The conjunction is
// stored in upper case although the JSON keys are lower case.
TEST(FilterJsonTest, ReadsGroupsLeavesAndKeyRules) {
  FilterNode n = Read(
      R"({"or": [{"col": "a", "op": "gt", "val": 1},
                 {"and": [{"col": "b", "op": "is_null"}, {"col": "c", "op": "neq", "val": "x"}]}]})");
  ASSERT_TRUE(n.IsGroup());
  EXPECT_EQ(n.conjunction, "OR");
  ASSERT_EQ(n.children->size(), 2u);
  const FilterNode& a = (*n.children)[0];
  EXPECT_EQ(a.column, "a");
  EXPECT_EQ(a.op, FilterOp::kGt);
  // Integers keep every digit; other numbers arrive as doubles.
  ASSERT_TRUE(a.value.is_int64());
  EXPECT_EQ(a.value.get_int64(), 1);
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; read as a double it
  // would become 9007199254740992 and name another record. 1e3 is whole too, but its exponent
  // makes it a double, which is then written as 1000.
  FilterNode big = Read(R"({"col": "k", "op": "in", "val": [9007199254740993, 1.5, 1e3]})");
  EXPECT_EQ(json::Write(big.value), "[9007199254740993,1.5,1000]");
  ASSERT_TRUE(big.value.as_array()[0].is_int64());
  EXPECT_EQ(big.value.as_array()[0].get_int64(), 9007199254740993);
  EXPECT_TRUE(big.value.as_array()[2].is_double());
  const FilterNode& inner = (*n.children)[1];
  ASSERT_TRUE(inner.IsGroup());
  EXPECT_EQ(inner.conjunction, "AND");
  EXPECT_EQ((*inner.children)[0].op, FilterOp::kIsNull);
  EXPECT_TRUE((*inner.children)[0].value.is_null());

  // "and" wins over "or"; a group drops col/op/val.
  FilterNode both =
      Read(R"({"or": [{"col": "x", "op": "eq"}], "col": "c", "and": [{"col": "y", "op": "eq"}]})");
  // The losing "or" list is dropped, not merged: only the child testing y is left, and the column
  // "c" beside the lists is gone as well.
  ASSERT_TRUE(both.IsGroup());
  EXPECT_EQ(both.conjunction, "AND");
  ASSERT_EQ(both.children->size(), 1u);
  EXPECT_EQ((*both.children)[0].column, "y");
  EXPECT_TRUE(both.column.empty());

  // A null "and" counts as absent; keys match without regard to case; unknown
  // keys are ignored.
  FilterNode leaf = Read(R"({"and": null, "COL": "a", "Op": "eq", "VAL": [1, "x"], "zzz": 5})");
  EXPECT_FALSE(leaf.IsGroup());
  EXPECT_EQ(leaf.column, "a");
  EXPECT_EQ(leaf.op, FilterOp::kEq);
  EXPECT_EQ(json::Write(leaf.value), R"([1,"x"])");
}

// An array with one element becomes that leaf itself, without a group around it; two elements
// become an AND group. The older key names also match without regard to case, as the mix of
// "Column" and "column" shows.
TEST(FilterJsonTest, ReadsLegacyArrays) {
  FilterNode one = Read(R"([{"Column": "a", "Op": "like", "Value": "x"}])");
  EXPECT_FALSE(one.IsGroup());
  EXPECT_EQ(one.column, "a");
  EXPECT_EQ(one.op, FilterOp::kLike);
  EXPECT_EQ(one.value.as_string(), "x");

  FilterNode two =
      Read(R"([{"column": "a", "op": "eq", "value": 2}, {"Column": "b", "Op": "is_null"}])");
  ASSERT_TRUE(two.IsGroup());
  EXPECT_EQ(two.conjunction, "AND");
  ASSERT_EQ(two.children->size(), 2u);
  EXPECT_EQ((*two.children)[0].column, "a");
  EXPECT_EQ((*two.children)[0].value.get_int64(), 2);
  EXPECT_EQ((*two.children)[1].column, "b");

  // A child may itself be in the older form.
  FilterNode nested =
      Read(R"({"or": [[{"Column": "a", "Op": "eq", "Value": 1}], {"col": "b", "op": "is_null"}]})");
  ASSERT_EQ(nested.children->size(), 2u);
  EXPECT_EQ((*nested.children)[0].column, "a");
}

// The first character decides which error form applies, even when the text is cut off: [{"Column":
// "a" never parses, yet its error carries the legacy prefix. Text that parses but has the wrong
// shape starts with "json: ", while for broken object text only the failure itself is fixed.
TEST(FilterJsonTest, ReportsUnreadableInput) {
  struct Case {
    std::string_view text;
    std::string_view prefix;  // the error must start with it ("" = any error)
  } cases[] = {
      {R"([{"Column": 5}])", "unmarshal legacy filter array: "},
      {R"([1, 2])", "unmarshal legacy filter array: "},
      {R"([{"Column": "a")", "unmarshal legacy filter array: "},
      {R"({"col": 5})", "json: "},
      {R"({"and": {"col": "a"}})", "json: "},
      {R"({"and": [5]})", "json: "},
      {R"("text")", "json: "},
      {R"({"col": "a"} trailing)", ""},
      {R"({"col": )", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = FilterNode::UnmarshalJSON(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // rfind with start position 0 can match only at the beginning, so this is a starts-with test;
    // an empty prefix matches every message.
    EXPECT_EQ(r.status().message().rfind(c.prefix, 0), 0u)
        << c.text << ": " << r.status().message();
  }
  // The object form's errors carry no legacy prefix.
  auto r = FilterNode::UnmarshalJSON(R"({"col": 5})");
  EXPECT_EQ(r.status().message().find("legacy"), std::string::npos);
}

// Wraps the leaf in the given number of "and" groups with one child each, in the compact form
// MarshalJSON writes, so the result can also serve as expected output. Nested(2, "{}") gives
// {"and":[{"and":[{}]}]}.
std::string Nested(int levels, std::string_view leaf) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += R"({"and":[)";
  out += leaf;
  for (int i = 0; i < levels; ++i) out += "]}";
  return out;
}

// The limit counts groups, not brackets: 64 groups open 128 brackets and still read, while 65
// fail. Nesting inside an operand is bounded too: in the last case the 10 groups alone would pass,
// and the 70 arrays in "val" cause the refusal. All three report the same message, however far
// past the limit they are.
TEST(FilterJsonTest, BoundsNestingSoHostileInputCannotExhaustTheStack) {
  auto ok = FilterNode::UnmarshalJSON(Nested(64, R"({"col":"a","op":"eq","val":1})"));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok->MarshalJSON(), Nested(64, R"({"col":"a","op":"eq","val":1})"));
  for (const std::string& deep :
       {Nested(65, "{}"), Nested(4000, "{}"),
        Nested(10, R"({"col":"a","val":)" + std::string(70, '[') + std::string(70, ']') + "}")}) {
    auto r = FilterNode::UnmarshalJSON(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "json: filter nested deeper than 64 levels");
  }
}

TEST(FilterJsonTest, WritesCanonicalForm) {
  struct Case {
    FilterNode node;
    std::string want;
  } cases[] = {
      {Leaf("a", FilterOp::kEq, 1.0), R"({"col":"a","op":"eq","val":1})"},
      {Leaf("a", FilterOp::kEq, 0.0), R"({"col":"a","op":"eq","val":0})"},
      {Leaf("a", FilterOp::kEq, false), R"({"col":"a","op":"eq","val":false})"},
      {Leaf("a", FilterOp::kEq, ""), R"({"col":"a","op":"eq","val":""})"},
      {Leaf("a", FilterOp::kIsNull), R"({"col":"a","op":"is_null"})"},
      // A leaf without a column tests nothing: its operator is not written.
      {Leaf("", FilterOp::kLike, "x"), R"({"val":"x"})"},
      {Leaf("<b>", FilterOp::kLike, "a&b"),
       R"({"col":"\u003cb\u003e","op":"like","val":"a\u0026b"})"},
      {And({Leaf("a", FilterOp::kGt, 2.5), Leaf("b", FilterOp::kIn, boost::json::array{1.0, "x"})}),
       R"({"and":[{"col":"a","op":"gt","val":2.5},{"col":"b","op":"in","val":[1,"x"]}]})"},
      {And(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.node.MarshalJSON(), c.want);

  // The same children are written under both conjunctions, so only the key may differ between the
  // two results.
  FilterNode lower_or = And({Leaf("a", FilterOp::kEq, 1.0)});
  lower_or.conjunction = "or";  // only "OR" exactly writes an "or" group
  EXPECT_EQ(lower_or.MarshalJSON(), R"({"and":[{"col":"a","op":"eq","val":1}]})");
  lower_or.conjunction = "OR";
  EXPECT_EQ(lower_or.MarshalJSON(), R"({"or":[{"col":"a","op":"eq","val":1}]})");
}

// The texts are already compact with their keys in the order col, op, val, so writing must
// reproduce them byte for byte. The null inside the list has to stay: the rule that drops a null
// "val" does not reach into lists.
TEST(FilterJsonTest, RoundTripsThroughItsOwnText) {
  for (
      std::string_view text : {
          R"({"col":"a","op":"eq","val":1})",
          R"({"or":[{"col":"a","op":"gt","val":1},{"and":[{"col":"b","op":"is_null"},{"col":"c","op":"neq","val":"x"}]}]})",
          R"({"col":"a","op":"in","val":[1,2.5,"x",null,{"k":true}]})",
      }) {
    FilterNode n = Read(text);
    EXPECT_EQ(n.MarshalJSON(), text);
    // Equal text alone could hide a field lost in both directions, so the reread tree is compared
    // with the first one field by field.
    EXPECT_EQ(Read(n.MarshalJSON()), n);
  }
  // The older form is read, never written.
  EXPECT_EQ(Read(R"([{"Column":"a","Op":"eq","Value":"v"}])").MarshalJSON(),
            R"({"col":"a","op":"eq","val":"v"})");
}

// A leaf's operator is read once, with the tree, in both forms: the eleven
// texts exactly; any other text of a leaf with a column fails the whole read
// with the one error, never wrapped, at any depth.
TEST(FilterJsonTest, ReadsOperatorsOnceAndRefusesUnknownOnes) {
  struct Case {
    std::string text;
    std::optional<FilterOp> want;  // nullopt: the read fails
    // The refused operator as the message quotes it, unused when the read succeeds. A missing or
    // null "op" counts as empty text, so the message then ends in "".
    std::string bad_op;
  };
  const Case cases[] = {
      {R"({"col":"a","op":"eq"})", FilterOp::kEq, ""},
      {R"({"col":"a","op":"not_in","val":[1]})", FilterOp::kNotIn, ""},
      {R"({"col":"a","op":"is_not_null"})", FilterOp::kIsNotNull, ""},
      {R"([{"Column":"a","Op":"gte","Value":1}])", FilterOp::kGte, ""},
      {R"({"col":"a","op":"EQ"})", std::nullopt, "EQ"},
      {R"({"col":"a","op":"Like"})", std::nullopt, "Like"},
      {R"({"col":"a","op":"between","val":[1,2]})", std::nullopt, "between"},
      {R"({"col":"a","op":"eq "})", std::nullopt, "eq "},
      {R"({"col":"a"})", std::nullopt, ""},
      {R"({"col":"a","op":null})", std::nullopt, ""},
      {R"([{"Column":"a","Op":"contains","Value":1}])", std::nullopt, "contains"},
      {R"({"or":[{"col":"a","op":"eq"},{"and":[{"col":"b","op":"nope"}]}]})", std::nullopt, "nope"},
      // Without a column the leaf tests nothing and its operator is not read.
      {R"({"op":"between","val":1})", FilterOp::kEq, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<FilterNode> r = FilterNode::UnmarshalJSON(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      if (!r->IsGroup()) {
        // In the case without a column this sees the default kEq, although the text said
        // "between".
        EXPECT_EQ(r->op, *c.want);
      }
    } else {
      ASSERT_FALSE(r.ok());
      // The kind is what callers test for, and the whole message shows that nothing was put in
      // front of it: the older array form must not add its "unmarshal legacy filter array: "
      // prefix to this error.
      EXPECT_TRUE(r.status().Is(kErrUnsupportedFilterOp));
      EXPECT_EQ(r.status().message(), "unsupported filter operator: \"" + c.bad_op + "\"");
    }
  }
}

// Only the column decides whether a leaf is empty: an operand without a column does not fill it,
// and a column with a null operand does. For a group only the presence of children counts; it does
// not ask whether those children are empty themselves.
TEST(FilterNodeTest, IsEmptyAndHelpers) {
  EXPECT_TRUE(FilterNode{}.IsEmpty());
  EXPECT_TRUE(Leaf("", FilterOp::kEq, 1.0).IsEmpty());
  EXPECT_FALSE(Leaf("a", FilterOp::kLike).IsEmpty());
  EXPECT_TRUE(And().IsEmpty());
  EXPECT_TRUE(And().IsGroup());
  EXPECT_FALSE(And({Leaf("", FilterOp::kEq)}).IsEmpty());  // a group with a child is not empty

  for (std::string_view op :
       {"eq", "neq", "gt", "gte", "lt", "lte", "like", "is_null", "is_not_null", "in", "not_in"}) {
    EXPECT_TRUE(ParseFilterOp(op).has_value()) << op;
  }
  for (std::string_view op : {"", "EQ", "contains", "between", "is null"}) {
    EXPECT_FALSE(ParseFilterOp(op).has_value()) << op;
  }
}

// Covers both directions: FilterListOf turns database values into JSON, ArgOf turns operands into
// statement arguments. A time becomes text on the way in, with trailing zeros of its fraction
// removed, so 500 milliseconds print as .5. The object at the end comes out with "a" before "b",
// so its text does not depend on the order in which the keys were given.
TEST(FilterValueTest, DatabaseValuesBecomeOperandsAndBack) {
  sql::Value time = SystemTime{} + std::chrono::seconds(86400) + std::chrono::milliseconds(500);
  // 18446744073709551615 is the largest uint64_t and does not fit int64_t, so it shows that
  // unsigned values keep their own kind instead of wrapping to -1.
  FilterValue list = FilterListOf({sql::Null{}, true, int64_t{-7}, uint64_t{18446744073709551615u},
                                   2.5, std::string("k"), time});
  EXPECT_EQ(json::Write(list),
            R"([null,true,-7,18446744073709551615,2.5,"k","1970-01-02T00:00:00.5Z"])");
  EXPECT_EQ(ArgOf(list.as_array()[2]), sql::Value(int64_t{-7}));
  EXPECT_EQ(ArgOf(list.as_array()[3]), sql::Value(uint64_t{18446744073709551615u}));
  EXPECT_EQ(ArgOf(list.as_array()[0]), sql::Value(sql::Null{}));
  // Lists and objects cannot be bound: they travel as their JSON text.
  EXPECT_EQ(ArgOf(boost::json::parse(R"({"b":1,"a":[2]})")),
            sql::Value(std::string(R"({"a":[2],"b":1})")));
}

}  // namespace
}  // namespace oxvane::query
