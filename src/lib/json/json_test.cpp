#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lib/json/json.h"

namespace oxvane::json {
namespace {

Value P(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.status().message();
  return v.ok() ? *v : Value();
}

TEST(WriteTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xC3", R"("\ufffd")"},                      // truncated sequence
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // each bad byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Write(Value(c.in)), c.want) << c.in;
  }
}

TEST(WriteTest, ObjectKeysSortedByBytesAtEveryLevel) {
  Object inner;
  inner["b"] = 1;
  inner["B"] = 2;
  inner["a"] = 3;
  Object outer;
  outer["zeta"] = inner;
  outer["alpha"] = Array{Value(inner), nullptr};
  outer["\xC3\xA9"] = true;  // non-ASCII sorts after ASCII
  outer["Zeta"] = false;
  EXPECT_EQ(Write(outer),
            R"({"Zeta":false,"alpha":[{"B":2,"a":3,"b":1},null],"zeta":{"B":2,"a":3,"b":1},)"
            "\"\xC3\xA9\":true}");
}

TEST(WriteTest, ScalarsAndContainers) {
  EXPECT_EQ(Write(Value()), "null");
  EXPECT_EQ(Write(Value(true)), "true");
  EXPECT_EQ(Write(Array{}), "[]");
  EXPECT_EQ(Write(Object{}), "{}");
  EXPECT_EQ(Write(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Write(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(Write(P(R"( { "a" : [ 1 , 2.5 , "x" ] } )")), R"({"a":[1,2.5,"x"]})");
}

TEST(WriteTest, Doubles) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100.0, "100"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.234e-10, "1.234e-10"},
      {-1e-7, "-1e-7"},
      {1e20, "100000000000000000000"},
      {123.456, "123.456"},
      {1234567.0, "1234567"},
      {0.00012, "0.00012"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDouble(c.in), c.want) << c.in;
    EXPECT_EQ(Write(Value(c.in)), c.want) << c.in;
  }
}

TEST(WriteTest, ExponentThresholdsAreExact) {
  // Just below 1e-6 switches to exponent form; just below 1e21 does not.
  std::string below_micro = FormatDouble(std::nextafter(1e-6, 0.0));
  EXPECT_EQ(below_micro.substr(below_micro.size() - 3), "e-7") << below_micro;
  EXPECT_EQ(FormatDouble(std::nextafter(1e21, 0.0)), "999999999999999900000");
  for (double d : {std::nextafter(1e-6, 0.0), 3.14159e-9, 6.02214076e23, 1e21}) {
    EXPECT_EQ(std::stod(FormatDouble(d)), d) << FormatDouble(d);
  }
}

TEST(WriteTest, WriteToAppends) {
  std::string out = "x=";
  WriteTo(&out, Value("<"));
  EXPECT_EQ(out, R"(x="\u003c")");
}

TEST(ParseTest, AcceptsOneValueWithSurroundingSpace) {
  EXPECT_EQ(Write(P(" \n\t{\"a\":null}\r\n")), R"({"a":null})");
  EXPECT_EQ(Write(P("\"\\u003c\\u00e9\"")), "\"\\u003c\xC3\xA9\"");
  // Integers stay integers, larger ones become unsigned, fractions doubles.
  EXPECT_TRUE(P("42").is_int64());
  EXPECT_TRUE(P("18446744073709551615").is_uint64());
  EXPECT_TRUE(P("1.0").is_double());
}

TEST(ParseTest, RefusesMalformedText) {
  for (const char* text :
       {"", " ", "{", "{\"a\":1,}", "[1] [2]", "nul", "{'a':1}", "// c\n1", "01", "\"\\x\""}) {
    auto v = Parse(text);
    EXPECT_FALSE(v.ok()) << text;
  }
}

TEST(ParseTest, InvalidUTF8BecomesReplacementCharacter) {
  auto v = Parse("{\"k\\u00e9\xff\":\"v\xfe\",\"arr\":[\"\xc3\"]}");
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(Write(*v), "{\"arr\":[\"\xEF\xBF\xBD\"],\"k\xC3\xA9\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
  const auto& obj = v->as_object();
  ASSERT_TRUE(obj.contains("k\xC3\xA9\xEF\xBF\xBD"));
  EXPECT_EQ(obj.at("k\xC3\xA9\xEF\xBF\xBD").as_string(), "v\xEF\xBF\xBD");
}

TEST(ParseTest, DeepNestingWithinLimit) {
  std::string deep(500, '[');
  deep += std::string(500, ']');
  auto v = Parse(deep);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Write(*v), deep);
}

}  // namespace
}  // namespace oxvane::json
