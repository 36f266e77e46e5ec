/*
 * Checks both mappings of column types and the membership predicates against fixed cases. The UI
 * types are mostly written as text, so the cases also pass through FromText, ParseUIType and
 * ToString.
 */
#include "schema/column_types.h"

#include <gtest/gtest.h>

namespace oxvane::schema {
namespace {

TEST(NativeTypeTest, TableAndErrors) {
  struct Case {
    std::string_view dialect, ui_type, want;
  } cases[] = {
      {"sqlite", "boolean", "INTEGER"},
      {"mysql", "uuid", "CHAR(36)"},
      {"postgres", "auto_number", "BIGINT"},
      {"postgres", "text", "VARCHAR(255)"},
      {"postgres", "decimal", "NUMERIC(10,2)"},
      {"mysql", "decimal", "DECIMAL(10,2)"},
      {"sqlite", "decimal", "NUMERIC"},
      {"postgres", "json", "JSONB"},
      {"mysql", "datetime", "DATETIME"},
      {"postgres", "datetime", "TIMESTAMP"},
      {"mysql", "number", "INT"},
      {"sqlite", "uuid", "TEXT"},
  };
  for (const auto& c : cases) {
    auto r = NativeType(c.dialect, ColumnUIType::FromText(c.ui_type));
    // Stops the test on an error, since the next line reads the value.
    ASSERT_TRUE(r.ok()) << c.dialect << "/" << c.ui_type;
    EXPECT_EQ(*r, c.want);
  }
  // No built-in name matches, so this becomes kOther with its text kept, and that text is what the
  // error quotes.
  const ColumnUIType formula = ColumnUIType::FromText("formula");
  EXPECT_EQ(NativeType("postgres", formula).status().message(), R"(unknown ui_type "formula")");
  EXPECT_EQ(NativeType("mariadb", UIType::kText).status().message(),
            R"(unknown dialect "mariadb")");
  // Both arguments are unknown here; the dialect is parsed first, so its error wins.
  EXPECT_EQ(NativeType("mariadb", formula).status().message(), R"(unknown dialect "mariadb")");
}

TEST(InferUITypeTest, OrderedSubstringRules) {
  // The results follow from substrings and not from SQL meaning: point and interval contain int
  // and give number, while blob and double precision match no needle and fall back to text.
  struct Case {
    std::string_view native, want;
  } cases[] = {
      {"character varying", "text"},
      {"TEXT", "long_text"},
      {"BIGINT", "number"},
      {"timestamp with time zone", "datetime"},
      {"jsonb", "json"},
      {"NUMERIC(12,4)", "decimal"},
      {"double precision", "text"},
      {"point", "number"},
      {"interval", "number"},
      {"blob", "text"},
      {"uuid", "uuid"},
      {"tinyint(1)", "boolean"},
      {"tinyint(4)", "number"},
      {"boolean", "boolean"},
      {"date", "date"},
      {"datetime", "datetime"},
      {"time without time zone", "text"},
      {"CLOB", "long_text"},
      {"char(36)", "text"},
      {"", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(InferUIType(c.native)), c.want) << c.native;
}

TEST(UITypeSetsTest, Membership) {
  EXPECT_TRUE(IsCreatableUIType(ParseUIType("json")));
  EXPECT_FALSE(IsCreatableUIType(ParseUIType("auto_number")));
  // formula parses to kOther, which is not creatable.
  EXPECT_FALSE(IsCreatableUIType(ParseUIType("formula")));
  EXPECT_TRUE(IsNumeric(ParseUIType("decimal")));
  EXPECT_FALSE(IsNumeric(ParseUIType("text")));
}

}  // namespace
}  // namespace oxvane::schema
