/*
 * Checks the hex text form of binary values in both directions, the texts that must not be read as
 * that form, and which native column types count as binary.
 */
#include "lib/sql/hex_bytes.h"

#include <gtest/gtest.h>

namespace oxvane::sql {
namespace {

TEST(HexBytesTest, BytesAndTheirTextBothWays) {
  struct Case {
    std::string bytes, text;
  };
  // The zero byte is built with an explicit length, since a plain literal would end at it. The
  // bytes of a literal "\x" are encoded like any others.
  for (const Case& c : std::vector<Case>{
           {"", "\\x"},
           {std::string("\0", 1), "\\x00"},
           {"\xff\x27\x0a", "\\xff270a"},
           {"\\x", "\\x5c78"},
           {"AZaz09", "\\x415a617a3039"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HexBytesText(c.bytes), c.text);
    EXPECT_EQ(ParseHexBytesText(c.text), c.bytes);
    // Into a value that held longer text before, or no text at all.
    for (Value v : {Value(std::string("text held before, longer")), Value(int64_t{7})}) {
      AssignHexBytesText(c.bytes, &v);
      EXPECT_EQ(v, Value(c.text));
    }
  }
  // Upper-case digits are accepted when reading, although writing produces lower case.
  EXPECT_EQ(ParseHexBytesText("\\xABcd"), "\xab\xcd");
}

TEST(HexBytesTest, OtherTextIsNoBinaryValue) {
  // Among these, "\x0" has an odd length and "\x0g" stops after one digit of its pair.
  for (std::string_view text :
       {"", "x00", "\\", "\\X00", "\\x0", "\\x0g", "\\x 0", " \\x00", "\\x00 ", "00ff"}) {
    EXPECT_EQ(ParseHexBytesText(text), std::nullopt) << text;
  }
}

TEST(HexBytesTest, BinaryColumnTypes) {
  struct Case {
    std::string_view type;
    bool binary;
  };
  // "bit" counts only with a width, "bytea[]" is not equal to "bytea", and "blob" counts anywhere
  // in the name.
  for (const Case& c : std::vector<Case>{
           {"bytea", true},
           {"BYTEA", true},
           {"binary(3)", true},
           {"varbinary(16)", true},
           {"tinyblob", true},
           {"blob", true},
           {"mediumblob", true},
           {"longblob", true},
           {"bit(8)", true},
           {"BLOB", true},
           {"my_blob_type", true},
           {"text", false},
           {"varchar(10)", false},
           {"bit varying", false},
           {"bit", false},
           {"bytea[]", false},
           {"character varying", false},
           {"", false},
           {"json", false},
       }) {
    EXPECT_EQ(IsBinaryColumnType(c.type), c.binary) << c.type;
  }
}

}  // namespace
}  // namespace oxvane::sql
