/*
 * Checks the exact JSON text that described structs are written as, and the parser that stops
 * after one value. The first three tests fill an Answer, which has a described base and a wide mix
 * of member types, and compare what Write returns: in full, by its tail, or by one member.
 * Answer's member order is therefore part of the expectations: colour, token and flag must stay
 * last, and ratio needs a member after it. The last test sends rows through ParseFirst and prints
 * each result with Write.
 */
#include "lib/json/record.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxvane::json {
namespace {

enum class Colour { kRed, kDarkBlue };
// Append finds this through ADL, so it has to stay in the enum's namespace.
std::string_view ToString(Colour c) { return c == Colour::kRed ? "red" : "dark_blue"; }

struct Inner {
  std::string z;
  int64_t a = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (z, a))

struct Base {
  std::string id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Base, (), (id, name))

// Members deliberately out of alphabetical order.
struct Answer : Base {
  bool zeta = false;
  int32_t count = 0;
  uint64_t big = 0;
  double ratio = 0;
  std::optional<std::string> missing;
  std::vector<std::string> list;
  std::optional<std::vector<int>> absent_list;
  std::map<std::string, int> by_name;
  Value free_form;
  Inner inner;
  Colour colour = Colour::kRed;
  OmitEmpty<std::string> token;
  OmitEmpty<std::optional<bool>> flag;
};
BOOST_DESCRIBE_STRUCT(Answer, (Base),
                      (zeta, count, big, ratio, missing, list, absent_list, by_name, free_form,
                       inner, colour, token, flag))

TEST(RecordTest, MembersInDeclaredOrderMapsInByteOrder) {
  Answer a;
  a.id = "7";
  a.name = "<b>&";
  a.zeta = true;
  a.count = -3;
  // Would lose digits if it were written by way of a double.
  a.big = std::numeric_limits<uint64_t>::max();
  a.ratio = 0.1;
  // The second item is U+2028, which is escaped, while other valid non-ASCII text such as the ä in
  // by_name passes unchanged.
  a.list = {"x", "\xE2\x80\xA8"};
  // Byte order puts B (0x42) before a (0x61), and ä last because its first byte is 0xC3.
  a.by_name = {{"b", 2}, {"B", 1}, {"\xC3\xA4", 3}, {"a", 0}};
  // A free-form object is a map: written sorted whatever its insertion order.
  a.free_form = Object{{"y", 1}, {"x", Object{{"d", 1}, {"c", 2}}}};
  a.inner = {"last", 5};
  a.colour = Colour::kDarkBlue;
  // token and flag are absent because they are empty OmitEmpty members; missing and absent_list
  // are plain optionals, so they appear as null.
  EXPECT_EQ(Write(a),
            R"({"id":"7","name":"\u003cb\u003e\u0026","zeta":true,"count":-3,)"
            R"("big":18446744073709551615,"ratio":0.1,"missing":null,"list":["x","\u2028"],)"
            R"("absent_list":null,"by_name":{"B":1,"a":0,"b":2,"ä":3},)"
            R"("free_form":{"x":{"c":2,"d":1},"y":1},"inner":{"z":"last","a":5},)"
            R"("colour":"dark_blue"})");
}

// An optional inside OmitEmpty is empty only when it holds no value, so a flag holding false is
// still written.
TEST(RecordTest, OmitEmptyLeavesOutOnlyEmptyValues) {
  struct Case {
    std::string token;
    std::optional<bool> flag;
    std::string tail;
  } cases[] = {
      {"", std::nullopt, R"("colour":"red"})"},
      {"t", std::nullopt, R"("colour":"red","token":"t"})"},
      {"", false, R"("colour":"red","flag":false})"},
      {"", true, R"("colour":"red","flag":true})"},
  };
  for (const Case& c : cases) {
    Answer a;
    a.token = c.token;
    a.flag = c.flag;
    std::string text = Write(a);
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail) << text;
  }
}

// 1e21 is where the exponent form starts; 1e-7 lies below the plain range, which ends at 1e-6.
TEST(RecordTest, NumbersFollowTheOneWriter) {
  struct Case {
    double d;
    std::string want;
  } cases[] = {{1e21, "1e+21"}, {1e-7, "1e-7"}, {123456.5, "123456.5"}, {-0.0, "-0"}, {2, "2"}};
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDouble(c.d), c.want);
    Answer a;
    a.ratio = c.d;
    // The trailing comma marks the number's end, so that a wanted 2 cannot match the start of 2.5.
    EXPECT_NE(Write(a).find("\"ratio\":" + c.want + ","), std::string::npos) << Write(a);
  }
}

TEST(ParseFirstTest, ReadsTheFirstValueAndIgnoresTheRest) {
  struct Case {
    std::string text;
    std::string want;  // "" when the text must be refused
  } cases[] = {
      {R"({"a":1} trailing)", R"({"a":1})"},
      {R"( [1,2]{"x")", "[1,2]"},
      {"null null", "null"},
      {"\"s\"x", "\"s\""},
      {"{\"a\":1}", R"({"a":1})"},
      {"", ""},
      {"  ", ""},
      {"{\"a\":", ""},
      {"x {}", ""},
  };
  for (const Case& c : cases) {
    Result<Value> v = ParseFirst(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(v.ok()) << c.text;
    } else {
      // Ends the test on failure, before *v is read.
      ASSERT_TRUE(v.ok()) << c.text << ": " << v.status().message();
      EXPECT_EQ(Write(*v), c.want) << c.text;
      // The whole-text parser still refuses what follows a value.
      if (c.text != c.want) {
        EXPECT_FALSE(Parse(c.text).ok()) << c.text;
      }
    }
  }
}

}  // namespace
}  // namespace oxvane::json
