// Display-format configurations: every check and the stored form, as tables.

#include "tables/display_formats.h"

#include <gtest/gtest.h>

#include <string>

#include "metastore/field_kind.h"
#include "schema/ui_type.h"

namespace oxvane::tables {
namespace {

// One row of the table behind ConfigTest: a format name, the configuration text sent with it and
// the outcome expected from ValidateFormatConfig. `ok` decides how `want` is read, so rows are
// built through Ok and Bad, which set the flag to match.
struct ConfigCase {
  std::string format;
  std::string raw;
  // The stored text on success, or the whole error message.
  std::string want;
  bool ok = true;
};

// Holds no state. Each row becomes a test of its own, so one failing row does not keep the later
// ones from running.
class ConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigTest, StoresOrRefuses) {
  const ConfigCase& c = GetParam();
  Result<std::string> got = ValidateFormatConfig(c.format, c.raw);
  if (c.ok) {
    // This has to be an ASSERT, because the next check dereferences the result, which holds a
    // value only on success.
    ASSERT_TRUE(got.ok()) << c.format << " " << c.raw << ": " << got.status().message();
    // The stored form is compared as text, not as parsed JSON, so key order and escaping are
    // pinned too.
    EXPECT_EQ(*got, c.want) << c.format << " " << c.raw;
  } else {
    // The streamed `*got` is evaluated only when the assertion fails, which is exactly when a
    // value exists.
    ASSERT_FALSE(got.ok()) << c.format << " " << c.raw << " gave " << *got;
    // Only the first `want.size()` characters are compared. A row can therefore stop at "invalid
    // format_config: ", 23 characters, and leave the detail that follows it open.
    EXPECT_EQ(got.status().message().substr(0, c.want.size()), c.want) << c.format << " " << c.raw;
  }
}

// A row that must be accepted; `want` is the exact text to be stored.
ConfigCase Ok(std::string f, std::string raw, std::string want) {
  return {std::move(f), std::move(raw), std::move(want), true};
}
// A row that must be refused; `want` is the start of the error message.
ConfigCase Bad(std::string f, std::string raw, std::string want) {
  return {std::move(f), std::move(raw), std::move(want), false};
}

// An empty raw text means no configuration and gives the defaults, so duration stores the unit
// "s", while button is refused because a label has no default. Unknown keys are dropped and key
// case is ignored. An absent time_format becomes "24h", but an explicit empty one is left out of
// the stored text. Decimals run from 0 to 6: -1 and 7 are out of range, whereas 2.5, "2" and
// 18446744073709551615 fail earlier, as invalid input. A currency is checked only under the
// currency style, so "XYZ" survives under plain.
INSTANTIATE_TEST_SUITE_P(
    Formats, ConfigTest,
    ::testing::Values(
        // Formats without configuration ignore whatever is sent, even non-JSON.
        Ok("plain", R"({"x":1})", "{}"), Ok("tags", R"({"colors":{"a":"red"}})", "{}"),
        Ok("color", "not json", "{}"), Ok("markdown", "", "{}"),
        // Links.
        Ok("url", "", R"({"target":"_blank"})"), Ok("email", "null", R"({"target":"_blank"})"),
        Ok("phone", R"({"target":"_self","extra":true})", R"({"target":"_self"})"),
        Ok("url", R"({"TARGET":"_self"})", R"({"target":"_self"})"),
        Bad("url", R"({"target":"_top"})", R"(unknown target: "_top")"),
        Bad("email", R"({"target":5})", "invalid format_config: "),
        Bad("url", "[1]", "invalid format_config: "), Bad("url", "{", "invalid format_config: "),
        // Button: label trimmed for the check only.
        Ok("button", R"({"label":" Go "})", R"({"label":" Go ","target":"_blank"})"),
        Bad("button", R"({"label":"   "})", "label is required"),
        Bad("button", "", "label is required"),
        Bad("button", R"({"label":"Go","target":"x"})", R"(unknown target: "x")"),
        // Labels: colours sorted, order kept, order left out when empty.
        Ok("label", R"({"colors":{"b":"#A0b1C2","a":"green"},"order":["b","a"]})",
           R"({"colors":{"a":"green","b":"#A0b1C2"},"order":["b","a"]})"),
        Ok("label", R"({"colors":{"a":"red"},"order":[]})", R"({"colors":{"a":"red"}})"),
        Ok("label", "", R"({"colors":{}})"),
        Ok("label", R"({"colors":{"<&>":"red"}})", R"({"colors":{"\u003c\u0026\u003e":"red"}})"),
        Bad("label", R"({"colors":{"a":"green","b":"red"},"order":["a"]})",
            "order must list exactly the same values as colors"),
        Bad("label", R"({"colors":{"a":"green","b":"red"},"order":["a","c"]})",
            R"(order references unknown value "c")"),
        Bad("label", R"({"colors":{"a":"green","b":"red"},"order":["a","a"]})",
            R"(order lists value "a" more than once)"),
        Bad("label", R"({"colors":{"a":"Green"}})", R"(unknown label color: "Green")"),
        Bad("label", R"({"colors":{"a":"#12345"}})", R"(unknown label color: "#12345")"),
        Bad("label", R"({"colors":{"a":"#123456 "}})", R"(unknown label color: "#123456 ")"),
        Bad("label", R"({"colors":{"":"red"}})", "label value cannot be empty"),
        Bad("label", R"({"colors":["red"]})", "invalid format_config: "),
        Bad("label", R"({"colors":{"a":1}})", "invalid format_config: "),
        // Several bad colours: always the first value in sorted order.
        Bad("label", R"({"colors":{"z":"bad1","m":"bad2","a":"bad3"}})",
            R"(unknown label color: "bad3")"),
        // Units.
        Ok("duration", "", R"({"unit":"s"})"),
        Ok("duration", R"({"unit":"min"})", R"({"unit":"min"})"),
        Bad("duration", R"({"unit":"ms"})", R"(unknown duration unit: "ms")"),
        Ok("data_size", "", R"({"unit":"MB"})"),
        Bad("data_size", R"({"unit":"kb"})", R"(unknown data size unit: "kb")"),
        // Dates.
        Ok("date_format", "", R"({"date_format":"iso","time_format":"24h"})"),
        Ok("date_format", R"({"date_format":"iso","time_format":""})", R"({"date_format":"iso"})"),
        Ok("date_format", R"({"time_format":"12h","date_format":"long"})",
           R"({"date_format":"long","time_format":"12h"})"),
        Bad("date_format", R"({"date_format":"fr"})", R"(unknown date_format: "fr")"),
        Bad("date_format", R"({"time_format":"am"})", R"(unknown time_format: "am")"),
        // Numbers.
        Ok("number_format", "", R"({"style":"plain","decimals":2,"thousands_separator":true})"),
        Ok("number_format", R"({"style":"currency"})",
           R"({"style":"currency","decimals":2,"currency":"EUR","thousands_separator":true})"),
        Ok("number_format", R"({"style":"temperature","decimals":0,"thousands_separator":false})",
           R"({"style":"temperature","decimals":0,"temperature_unit":"celsius","thousands_separator":false})"),
        Ok("number_format", R"({"style":"plain","currency":"XYZ"})",
           R"({"style":"plain","decimals":2,"currency":"XYZ","thousands_separator":true})"),
        Ok("number_format", R"({"decimals":6})",
           R"({"style":"plain","decimals":6,"thousands_separator":true})"),
        Bad("number_format", R"({"style":"currency","currency":"eur"})",
            R"(unknown currency: "eur")"),
        Bad("number_format", R"({"style":"temperature","temperature_unit":"kelvin"})",
            R"(unknown temperature_unit: "kelvin")"),
        Bad("number_format", R"({"style":"fancy"})", R"(unknown number style: "fancy")"),
        Bad("number_format", R"({"decimals":7})", "decimals out of range: 7"),
        Bad("number_format", R"({"decimals":-1})", "decimals out of range: -1"),
        Bad("number_format", R"({"decimals":2.5})", "invalid format_config: "),
        Bad("number_format", R"({"decimals":"2"})", "invalid format_config: "),
        Bad("number_format", R"({"decimals":18446744073709551615})", "invalid format_config: "),
        Bad("number_format", R"({"thousands_separator":"yes"})", "invalid format_config: "),
        Bad("sparkline", "", R"(unsupported display_format: "sparkline")")));

// Validation must be stable on its own output: saving a stored configuration again without a
// change may not alter it. This catches a default that is written in a form the reader refuses or
// rewrites.
TEST(ConfigTest, StoredTextReadsBackUnchanged) {
  for (const char* f :
       {"url", "button", "label", "duration", "data_size", "date_format", "number_format"}) {
    // Button needs a label, so it cannot start from empty text. The other six do, which makes
    // their defaults the text that is read back.
    std::string raw = std::string(f) == "button" ? R"({"label":"x"})" : "";
    Result<std::string> once = ValidateFormatConfig(f, raw);
    ASSERT_TRUE(once.ok()) << f;
    // The second pass sees spelled-out values where the first filled in defaults. For
    // number_format the input is now {"style":"plain","decimals":2,"thousands_separator":true},
    // and the same bytes must come out.
    Result<std::string> twice = ValidateFormatConfig(f, *once);
    ASSERT_TRUE(twice.ok()) << f;
    EXPECT_EQ(*once, *twice) << f;
  }
}

// One pairing of a format with a column. Kind and UI type are kept as text and parsed in the loop,
// so a failure message can print them as written.
struct FitCase {
  std::string format, kind, ui_type;
  std::string refusal;  // empty: accepted
};

// The UI type decides for most formats, whatever the kind: duration is accepted on a rollup and
// date_format on a lookup. Button looks at both, so one refused row has the wrong kind and another
// the wrong UI type. "Text columns" is not one fixed set either: label accepts long_text, while
// color and phone refuse it with a message of that wording.
TEST(FormatFitTest, FormatsMatchTheirColumns) {
  const FitCase cases[] = {
      {"plain", "lookup", "json", ""},
      {"label", "physical", "long_text", ""},
      {"tags", "physical", "number", "label/tags formatting only applies to text columns"},
      {"color", "physical", "long_text", "color formatting only applies to text columns"},
      {"url", "formula", "text", ""},
      {"phone", "physical", "long_text", "email/phone/url formatting only applies to text columns"},
      {"markdown", "physical", "text", "markdown formatting only applies to long_text columns"},
      {"markdown", "physical", "long_text", ""},
      {"button", "physical", "text",
       "button formatting only applies to text-typed formula columns"},
      {"button", "formula", "number",
       "button formatting only applies to text-typed formula columns"},
      {"button", "formula", "text", ""},
      {"duration", "rollup", "decimal", ""},
      {"data_size", "physical", "text",
       "data_size formatting only applies to number/decimal columns"},
      {"number_format", "physical", "boolean",
       "number_format formatting only applies to number/decimal columns"},
      {"date_format", "lookup", "datetime", ""},
      {"date_format", "physical", "text",
       "date_format formatting only applies to date/datetime columns"},
  };
  for (const FitCase& c : cases) {
    Status st = CheckFormatFitsColumn(c.format, metastore::ParseFieldKind(c.kind),
                                      schema::ParseUIType(c.ui_type));
    // Folding the status into a string lets one comparison cover both outcomes: acceptance gives
    // "", a refusal its message. Unlike in ConfigTest the whole message must match, not just its
    // start.
    EXPECT_EQ(st.ok() ? std::string() : st.message(), c.refusal)
        << c.format << " on " << c.kind << "/" << c.ui_type;
  }
}

TEST(FormatNamesTest, KnownNamesOnly) {
  // A format added to the module belongs in this list as well; a missing name would go unnoticed
  // here.
  for (const char* f : {"plain", "label", "tags", "date_format", "number_format", "markdown",
                        "email", "phone", "url", "button", "data_size", "color", "duration"}) {
    EXPECT_TRUE(IsDisplayFormat(f)) << f;
  }
  // Names are matched with their case, and the empty string is not a spelling of "plain".
  EXPECT_FALSE(IsDisplayFormat("Plain"));
  EXPECT_FALSE(IsDisplayFormat(""));
  // A number column starts with 0 decimals, whereas an empty number_format configuration passed to
  // ValidateFormatConfig gets 2. The two defaults are separate and must not be merged.
  EXPECT_EQ(DefaultNumberFormatConfig(schema::UIType::kNumber),
            R"({"style":"plain","decimals":0,"thousands_separator":true})");
  // A UI type without a number format gives an empty string, not "{}".
  EXPECT_EQ(DefaultNumberFormatConfig(schema::UIType::kText), "");
}

}  // namespace
}  // namespace oxvane::tables
