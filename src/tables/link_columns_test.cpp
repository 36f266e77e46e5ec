// Junction table names.

#include "tables/link_columns.h"

#include <gtest/gtest.h>

namespace oxvane::tables {
namespace {

TEST(SlugifyTableNamePart, KeepsOnlyLowerCaseLettersDigitsAndUnderscores) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Order Items", "order_items"},
      {"Tags", "tags"},
      {"a-b.c9", "a_b_c9"},
      // One "_" per character, however many bytes it takes.
      {"Größe", "gr__e"},
      {"日本", "__"},
      {"\xF0\x9F\x98\x80x", "_x"},
      // An invalid byte is one character of its own.
      {"a\xFF"
       "b",
       "a_b"},
      {"\xE2\x82", "__"},
      // Lower-casing beyond ASCII that lands in a-z.
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},
      {"\xC4\xB0stanbul", "istanbul"},
      // 20 bytes at most.
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SlugifyTableNamePart(c.in), c.want) << c.in;
  }
  EXPECT_EQ(JunctionTableName("Order Items", "Tags", "0123abcd"), "link_order_items_tags_0123abcd");
  EXPECT_EQ(JunctionTableName(std::string(30, 'x'), std::string(30, 'Y'), "ffffffff").size(), 55u);
}

}  // namespace
}  // namespace oxvane::tables
