/*
 * Checks the typed readers against one table in which each row holds a cell and what it must give
 * as integer, double, bool and text. Separate checks after the loop cover Null against empty or
 * zero values, and Opt.
 */
#include <gtest/gtest.h>

#include "lib/base/time.h"
#include "lib/sql/sql.h"

namespace oxvane::sql {
namespace {

TEST(ValueTest, TypedReads) {
  SystemTime t = *ParseRFC3339("2026-12-15T20:51:05Z");
  struct Case {
    Value v;
    int64_t i;
    double d;
    bool b;
    std::string text;
  };
  // The uint64 row clamps as an integer but not as a double, " 12 " is trimmed for numbers yet
  // kept in text, and the time is 20802 days * 86400 + 75065 s = 1797367865.
  std::vector<Case> cases = {
      {Null{}, 0, 0, false, ""},
      {true, 1, 1, true, "true"},
      {int64_t{-3}, -3, -3, true, "-3"},
      {uint64_t{18446744073709551615u}, INT64_MAX, 1.8446744073709552e19, true,
       "18446744073709551615"},
      {2.75, 2, 2.75, true, "2.75"},
      {std::string(" 12 "), 12, 12, true, " 12 "},
      {std::string("4.5"), 4, 4.5, true, "4.5"},
      {std::string("true"), 0, 0, true, "true"},
      {std::string("abc"), 0, 0, false, "abc"},
      {t, 1797367865, 1797367865, true, "2026-12-15T20:51:05Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AsInt(c.v), c.i);
    EXPECT_DOUBLE_EQ(AsDouble(c.v), c.d);
    EXPECT_EQ(AsBool(c.v), c.b);
    EXPECT_EQ(AsText(c.v), c.text);
  }
  EXPECT_EQ(AsOptText(Null{}), std::nullopt);
  EXPECT_EQ(AsOptText(Value(std::string())), std::optional<std::string>(""));
  EXPECT_EQ(AsOptInt(Null{}), std::nullopt);
  EXPECT_EQ(AsOptInt(int64_t{0}), std::optional<int64_t>(0));
  EXPECT_EQ(Opt(std::optional<std::string>()), Value(Null{}));
  EXPECT_EQ(Opt(std::optional<int64_t>(5)), Value(int64_t{5}));
}

}  // namespace
}  // namespace oxvane::sql
