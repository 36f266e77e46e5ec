/*
 * Checks that the built-in type names, the enum and the sets derived from them agree. The first
 * test takes fixed texts through parsing, both predicates and back to the name. The second takes
 * its names from the header's own array, so a name added there is covered without an edit here.
 */
#include "schema/ui_type.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema/column_types.h"

namespace oxvane::schema {
namespace {

TEST(UITypeTest, BuiltinNamesParseNameBackAndOthersStayOther) {
  struct Case {
    std::string_view text;
    UIType want;
    bool creatable, numeric;
  };
  // Matching is exact, so Number with a capital letter and text with a trailing space both give
  // kOther.
  for (const Case& c : std::vector<Case>{{"text", UIType::kText, true, false},
                                         {"long_text", UIType::kLongText, true, false},
                                         {"number", UIType::kNumber, true, true},
                                         {"decimal", UIType::kDecimal, true, true},
                                         {"boolean", UIType::kBoolean, true, false},
                                         {"date", UIType::kDate, true, false},
                                         {"datetime", UIType::kDateTime, true, false},
                                         {"uuid", UIType::kUUID, true, false},
                                         {"json", UIType::kJSON, true, false},
                                         {"auto_number", UIType::kAutoNumber, false, false},
                                         // A plug-in's type, and texts that only
                                         // look like a built-in one.
                                         {"rating", UIType::kOther, false, false},
                                         {"child_records", UIType::kOther, false, false},
                                         {"Number", UIType::kOther, false, false},
                                         {"text ", UIType::kOther, false, false},
                                         {"", UIType::kOther, false, false}}) {
    EXPECT_EQ(ParseUIType(c.text), c.want) << c.text;
    EXPECT_EQ(IsCreatableUIType(ParseUIType(c.text)), c.creatable) << c.text;
    EXPECT_EQ(IsNumeric(ParseUIType(c.text)), c.numeric) << c.text;
    // kOther is left out because ToString gives it an empty name, so a text such as rating could
    // not come back.
    if (c.want != UIType::kOther) {
      EXPECT_EQ(ToString(c.want), c.text);
    }
  }
  EXPECT_EQ(ToString(UIType::kOther), "");
}

// The published list of creatable types and the predicate agree.
TEST(UITypeTest, CreatableListMatchesThePredicate) {
  // auto_number is the built-in name expected to be absent from the list and refused by the
  // predicate.
  for (std::string_view name : kBuiltinUITypeNames) {
    bool listed = false;
    for (std::string_view c : kCreatableUITypes) listed = listed || c == name;
    EXPECT_EQ(IsCreatableUIType(ParseUIType(name)), listed) << name;
  }
}

}  // namespace
}  // namespace oxvane::schema
