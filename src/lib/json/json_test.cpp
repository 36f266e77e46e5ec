/*
 * Pins down the exact text the JSON writer produces and which texts the parser accepts, refuses or
 * repairs. Writer tests build values in memory and compare whole output strings, so a change to
 * one byte of the stored form fails here. Parser tests mostly send the parsed value back through
 * the writer, which makes them depend on the writer's rules as well. Doubles get the closest look:
 * fixed tables cover the edges of the range and of the exponent form, and seeded random runs check
 * that text and number convert into each other without loss.
 */
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lib/json/json.h"

namespace oxvane::json {
namespace {

// A refused text is recorded as a failure but does not end the test: the caller goes on with a
// null value, so a later type check or comparison may fail as a consequence.
Value P(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.status().message();
  return v.ok() ? *v : Value();
}

TEST(WriteTest, StringEscapes) {
  struct Case {
    // Held as std::string because one input contains a NUL byte, which a plain C string would end
    // at.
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

// Plain text passes a word at a time: a byte to escape is found wherever it
// falls within or across the words of a longer text.
TEST(WriteTest, StringEscapesAtEveryPositionOfLongText) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\"", R"(\")"},          {"\\", R"(\\)"},
      {"<", R"(\u003c)"},       {">", R"(\u003e)"},
      {"&", R"(\u0026)"},       {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"},    {"\x1f", R"(\u001f)"},
      {"\x7f", "\x7f"},         {"\x20", " "},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xff", R"(\ufffd)"},
      {"\u2028", R"(\u2028)"},  {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123";
  for (const auto& c : cases) {
    // The bound is inclusive, so the last round puts the sequence after the final letter. With 30
    // plain bytes, a one-byte insert makes 31, which is no multiple of eight, so a tail shorter
    // than an eight-byte word is covered too.
    for (size_t at = 0; at <= plain.size(); ++at) {
      std::string in = plain.substr(0, at) + c.in + plain.substr(at);
      std::string want = "\"" + plain.substr(0, at) + c.want + plain.substr(at) + "\"";
      EXPECT_EQ(Write(Value(in)), want) << c.want << " at " << at;
    }
  }
}

// Upper case comes before lower case ("Z" is 0x5A, "a" is 0x61). The key starting with 0xC3 comes
// last only if bytes compare as unsigned; as signed chars it would be negative and sort first.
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
  // Both integer extremes need all their digits; a detour through double would round them.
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
    // Checked through both entry points, since the writer and FormatDouble must agree, also on
    // null for NaN and the infinities.
    EXPECT_EQ(FormatDouble(c.in), c.want) << c.in;
    EXPECT_EQ(Write(Value(c.in)), c.want) << c.in;
  }
}

TEST(WriteTest, ExponentThresholdsAreExact) {
  // Just below 1e-6 switches to exponent form; just below 1e21 does not.
  std::string below_micro = FormatDouble(std::nextafter(1e-6, 0.0));
  EXPECT_EQ(below_micro.substr(below_micro.size() - 3), "e-7") << below_micro;
  // The double just below 1e21 is exactly 999999999999999868928. Sixteen nines are enough to
  // identify it, and zeros fill the remaining five places instead of the exact digits.
  EXPECT_EQ(FormatDouble(std::nextafter(1e21, 0.0)), "999999999999999900000");
  for (double d : {std::nextafter(1e-6, 0.0), 3.14159e-9, 6.02214076e23, 1e21}) {
    EXPECT_EQ(std::stod(FormatDouble(d)), d) << FormatDouble(d);
  }
}

TEST(WriteTest, DoublesTakeTheShortestDigitsInTheirForm) {
  // Over bit patterns from one end of the range to the other: the text reads
  // back as the same number, carries an exponent exactly outside
  // [1e-6, 1e21), and has as many significant digits as the shortest form.
  std::mt19937_64 rng(20261218);
  // Even rounds take raw bit patterns, odd rounds short decimals. The generator's seed is fixed,
  // so a failure repeats on the next run.
  for (int i = 0; i < 100000; ++i) {
    const uint64_t x = rng();
    double d = 0;
    // Half of them decimals with few digits, as tables hold them.
    if (i % 2 == 0) {
      std::memcpy(&d, &x, sizeof d);
    } else {
      // The numerator runs from -1000000 to 1000000 and the divisor from 1 to 10^6. For x =
      // 1234567 the numerator is 234567 and x % 7 is 5, giving 2.34567. The cast to a signed type
      // has to come before the subtraction, or small remainders would wrap around.
      d = static_cast<double>(static_cast<int64_t>(x % 2000001) - 1000000) /
          std::pow(10.0, static_cast<double>(x % 7));
    }
    // Raw patterns include NaN and infinities, which are written as null and cannot be read back.
    // Zero is skipped because it lies below 1e-6 yet is written without an exponent, which would
    // break the threshold check.
    if (!std::isfinite(d) || d == 0) continue;
    const std::string text = FormatDouble(d);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    const double abs = std::fabs(d);
    EXPECT_EQ(text.find('e') == std::string::npos, abs >= 1e-6 && abs < 1e21) << text;
    char sci[64];
    // Without a precision argument to_chars gives the shortest digits that read back to the same
    // double, which serves as the reference here. 64 bytes are ample: the longest such text has 24
    // characters.
    auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const std::string_view mantissa(sci, static_cast<size_t>(std::find(sci, r.ptr, 'e') - sci));
    // Reduces a number's text to its significant digits, so that different forms compare equal:
    // "0.00012" and "1.2" both give "12", and "100" and "1" both give "1". Sign and point are
    // dropped, then zeros at both ends.
    auto significant = [](std::string_view s) {
      std::string digits;
      for (char c : s) {
        if (c >= '0' && c <= '9') digits.push_back(c);
      }
      const size_t first = digits.find_first_not_of('0');
      const size_t last = digits.find_last_not_of('0');
      return first == std::string::npos ? std::string() : digits.substr(first, last - first + 1);
    };
    // The exponent is cut off first, or its digits would count as significant ones.
    const std::string_view text_mantissa(
        text.data(), text.find('e') == std::string::npos ? text.size() : text.find('e'));
    EXPECT_EQ(significant(text_mantissa), significant(mantissa)) << text;
  }
}

TEST(WriteTest, WriteToAppends) {
  std::string out = "x=";
  // The text already in the string must stay in front of the new value.
  WriteTo(&out, Value("<"));
  EXPECT_EQ(out, R"(x="\u003c")");
}

TEST(ParseTest, AcceptsOneValueWithSurroundingSpace) {
  EXPECT_EQ(Write(P(" \n\t{\"a\":null}\r\n")), R"({"a":null})");
  // The parser decodes both escapes, and the writer then decides anew: "<" is escaped again, while
  // the accented letter comes out as its raw UTF-8 bytes.
  EXPECT_EQ(Write(P("\"\\u003c\\u00e9\"")), "\"\\u003c\xC3\xA9\"");
  // Integers stay integers, larger ones become unsigned, fractions doubles.
  EXPECT_TRUE(P("42").is_int64());
  EXPECT_TRUE(P("18446744073709551615").is_uint64());
  EXPECT_TRUE(P("1.0").is_double());
}

TEST(ParseTest, RefusesMalformedText) {
  // Covers blank input, a trailing comma, a second value, a cut-off literal, single quotes, a
  // comment, a leading zero and an unknown escape.
  for (const char* text :
       {"", " ", "{", "{\"a\":1,}", "[1] [2]", "nul", "{'a':1}", "// c\n1", "01", "\"\\x\""}) {
    auto v = Parse(text);
    EXPECT_FALSE(v.ok()) << text;
  }
}

TEST(ParseTest, InvalidUTF8BecomesReplacementCharacter) {
  // Bad bytes sit in a key, after an escape in that key, and in values. The lone 0xC3 announces a
  // two-byte sequence right before the closing quote; the quote must still end the string.
  auto v = Parse("{\"k\\u00e9\xff\":\"v\xfe\",\"arr\":[\"\xc3\"]}");
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(Write(*v), "{\"arr\":[\"\xEF\xBF\xBD\"],\"k\xC3\xA9\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
  const auto& obj = v->as_object();
  ASSERT_TRUE(obj.contains("k\xC3\xA9\xEF\xBF\xBD"));
  EXPECT_EQ(obj.at("k\xC3\xA9\xEF\xBF\xBD").as_string(), "v\xEF\xBF\xBD");
}

TEST(ParseTest, DeepNestingUpToTheLimit) {
  std::string deep(500, '[');
  deep += std::string(500, ']');
  auto v = Parse(deep);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Write(*v), deep);

  // Objects and arrays mixed, exactly as deep as allowed, then one level more.
  auto nest = [](size_t depth) {
    // Even levels open an object and odd ones an array, and each closer goes in front of the
    // earlier ones to mirror the order. Depth 2 gives {"k":[0.1,1.5]}. The text is already in the
    // writer's form, so it can be compared with the output directly.
    std::string open, close;
    for (size_t i = 0; i < depth; ++i) {
      open += i % 2 == 0 ? "{\"k\":" : "[0.1,";
      close.insert(0, i % 2 == 0 ? "}" : "]");
    }
    return open + "1.5" + close;
  };
  std::string at_limit = nest(10000);
  auto ok = Parse(at_limit);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(Write(*ok), at_limit);
  // One level past the limit must come back as an error with its own message.
  auto too_deep = Parse(nest(10001));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.status().message(), "invalid JSON: too deep");
}

// Bitwise, so that -0 and 0 differ.
bool SameDouble(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// Whole doubles are written as integers and read back as such; "-0" then reads
// as the integer 0, so the sign of a zero does not survive.
bool ReadsBackAs(const Value& v, double want) {
  if (v.is_double()) return SameDouble(v.as_double(), want);
  // For example, 1e2 is written as "100" and returns as an integer equal to 100.0. The is_number
  // test comes first because to_number fails on other kinds of value.
  return v.is_number() && v.to_number<double>() == want && std::trunc(want) == want;
}

TEST(ParseTest, DoublesAreCorrectlyRoundedAndSurviveWriteAndParse) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"18804364.08333932473446212", 18804364.08333932473446212},
      {"0.1", 0.1},
      {"5e-324", 5e-324},
      {"3e-324", 5e-324},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"9007199254740993.0", 9007199254740992.0},  // halfway: ties to even
      {"1E+23", 1e23},
      {"0.30000000000000004", 0.1 + 0.2},
      {"-0.0", -0.0},
      {"1e-400", 0.0},  // below the smallest double
      {"-1e-400", -0.0},
      {"0e999999", 0.0},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000001234",
       1.234e-78},
  };
  for (const auto& c : cases) {
    Value v = P(c.text);
    // Every text here has a point or an exponent, or lies outside both 64-bit integer types, so
    // none may be read as an integer.
    ASSERT_TRUE(v.is_double()) << c.text;
    EXPECT_TRUE(SameDouble(v.as_double(), c.want))
        << c.text << " read as " << FormatDouble(v.as_double());
    std::string written = Write(v);
    // The second pass uses the looser comparison because the written text may have lost its point
    // and so come back as an integer.
    EXPECT_TRUE(ReadsBackAs(P(written), c.want)) << c.text << " -> " << written;
  }
}

TEST(ParseTest, NumbersInsideContainersKeepTheirOwnText) {
  Value v = P(R"([0.1, {"a": 18804364.08333932473446212, "b": 7}, -2, 1e2, 18446744073709551615])");
  // Doubles and integers are mixed across nesting levels, so a double given the text of a
  // neighbouring number would show in the output.
  EXPECT_EQ(Write(v), R"([0.1,{"a":18804364.083339326,"b":7},-2,100,18446744073709551615])");
  EXPECT_TRUE(v.as_array()[2].is_int64());
  EXPECT_TRUE(v.as_array()[3].is_double());
  // Boost's own choice, kept: "-0" is the integer 0.
  EXPECT_TRUE(P("-0").is_int64());
}

TEST(ParseTest, WrittenDoublesReadBackExactly) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Zeros and subnormals are not filtered out; only NaN and infinities are, as they have no
    // number text.
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string text = FormatDouble(d);
    auto v = Parse(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.status().message();
    ASSERT_TRUE(ReadsBackAs(*v, d)) << text;
  }
}

TEST(ParseTest, RefusesNumbersBeyondTheDoubleRange) {
  // The last plain number lies just past the point where rounding to the largest double ends, so
  // it would become infinity. Numbers too small for a double are treated differently: they are
  // read as zero.
  for (const char* text : {"1e400", "-1e400", "1.7976931348623159e308", "[1, {\"a\": 1e309}]"}) {
    auto v = Parse(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.status().message(), "invalid JSON: number out of range") << text;
  }
  // The largest double itself and a number just below the rounding edge are fine.
  EXPECT_TRUE(Parse("1.7976931348623158e308").ok());
}

TEST(ParseTest, SurrogatesAndTrailingData) {
  EXPECT_EQ(Write(P(R"("\ud83d\ude00")")), "\"\xF0\x9F\x98\x80\"");
  // Unlike raw invalid bytes, which are replaced, an escaped surrogate without its partner makes
  // the whole text fail, in keys as well as in values.
  for (const char* text : {R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("a\ud800x")",
                           R"({"\udfff":1})", "1 x", "{} }", "0.5.1", "1e", "-"}) {
    EXPECT_FALSE(Parse(text).ok()) << text;
  }
}

}  // namespace
}  // namespace oxvane::json
