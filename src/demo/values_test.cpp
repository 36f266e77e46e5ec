/*
 * Checks, mostly by tables of inputs and expected results, how the seeder compares wanted values
 * with the server's, reads times, derives record IDs and prints values. Most inputs are JSON text
 * decoded by J, so the helpers meet the value kinds a decoded answer has, such as an integer
 * against a double. The table loops print the failing row's input beside the failure. The tests
 * share no state and can run in any order.
 */
#include "demo/values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oxvane::demo {
namespace {

// A text that does not parse is reported with the text itself and comes back as null, so the error
// result is not dereferenced and the calling test goes on.
json::Value J(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

struct SameCase {
  std::string want;  // JSON texts
  std::string have;
  bool same;
};

// The two sides are not interchangeable: a wanted true matches the text "true", but the wanted
// text "true" does not match a true from the server. Numbers have a tolerance: 0.1 and
// 0.1000000000001 are 1e-13 apart and match, while 0.1001 is 1e-4 away and does not. The text
// "1e6" fails against 1000000 because the number's plain form is "1000000".
TEST(SameValueTest, Table) {
  const std::vector<SameCase> cases = {
      // Booleans against the forms the drivers give them.
      {"true", R"("1")", true},
      {"true", R"("true")", true},
      {"true", "1", true},
      {"true", "2.5", true},
      {"true", "true", true},
      {"true", "false", false},
      {"false", R"("yes")", true},
      {"false", R"("0")", true},
      {"false", "0", true},
      {"true", R"("yes")", false},
      {"true", "null", false},
      {"true", "[]", false},
      // Numbers against numbers and numeric text.
      {"1.5", R"("1.5")", true},
      {"1.5", "1.5", true},
      {"2", "2.0", true},
      {"100", R"("100.000")", true},
      {"0.1", "0.1000000000001", true},
      {"0.1", "0.1001", false},
      {"1.5", R"("abc")", false},
      {"1.5", "true", false},
      // Texts against times and numbers.
      {R"("2026-12-14")", R"("2026-12-14T00:00:00Z")", true},
      {R"("2026-12-14T09:30:00")", R"("2026-12-14 09:30:00")", true},
      {R"("2026-12-14T09:30:00")", R"("2026-12-14T10:30:00+01:00")", true},
      {R"("2026-12-14T09:30:00")", R"("2026-12-14T09:31:00Z")", false},
      {R"("100")", "100", true},
      {R"("0.5")", "0.5", true},
      {R"("1000000")", "1000000", true},
      {R"("1e6")", "1000000", false},
      {R"("true")", "true", false},
      {R"("")", R"("x")", false},
      {R"("x")", R"("x")", true},
      {R"("x")", R"("X")", false},
      // Empty values match each other, null nothing else.
      {"null", R"("")", true},
      {"null", "[]", true},
      {"{}", "null", true},
      {"[]", "{}", true},
      {R"("")", "null", true},
      {"null", "0", false},
      {"null", "false", false},
      // Objects and lists, also against JSON text.
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1.0})", true},
      {R"({"a":1})", R"("{\"a\": 1}")", true},
      {R"({"a":1})", R"("{not json")", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", R"("[1, 2]")", true},
  };
  for (const SameCase& c : cases) {
    EXPECT_EQ(SameValue(J(c.want), J(c.have)), c.same) << c.want << " vs " << c.have;
  }
}

TEST(ParseTimeTest, Forms) {
  struct Case {
    std::string text;
    // Written in whole seconds, so the row with .250 shows that a fraction is accepted, not that
    // it is kept.
    std::optional<std::string> utc;  // the instant in UTC, nullopt: not a time
  };
  const std::vector<Case> cases = {
      {"2026-12-14T09:30:00Z", "2026-12-14T09:30:00Z"},
      {"2026-12-14T09:30:00+02:00", "2026-12-14T07:30:00Z"},
      {"2026-12-14T23:30:00-01:30", "2026-12-15T01:00:00Z"},
      {"2026-12-14T09:30:00", "2026-12-14T09:30:00Z"},
      {"2026-12-14T09:30:00.250Z", "2026-12-14T09:30:00Z"},
      {"2026-12-14 09:30:00", "2026-12-14T09:30:00Z"},
      {"2026-12-14", "2026-12-14T00:00:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2026-02-29", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-12-14 09:30:00Z", std::nullopt},
      {"2026-12-14T09:30", std::nullopt},
      {"2026-12-14T25:00:00", std::nullopt},
      {"14.12.2026", std::nullopt},
      {"2026-12-14x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<SystemTime> t = ParseTime(c.text);
    // An ASSERT, because c.utc is dereferenced below whenever t is set; a mismatch ends the table
    // at that row.
    ASSERT_EQ(t.has_value(), c.utc.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(FormatTimeUTC(*t), *c.utc) << c.text;
    }
  }
}

// Only three keys differ: "active" (true against 0), "missing" ("x" against nothing) and "status".
// The budget matches as numeric text, "end" as the same instant, and "gone" and "team" because
// empty matches empty, an absent key counting as null.
TEST(DiffFieldsTest, SortedKeysOfWantedFieldsThatDiffer) {
  json::Object want = J(R"({"status":"Done","budget":42000,"active":true,"end":"2026-12-14",)"
                        R"("missing":"x","gone":null,"team":[]})")
                          .get_object();
  json::Object have = J(R"({"status":"Doing","budget":"42000","active":0,)"
                        R"("end":"2026-12-14T00:00:00Z","extra":1,"team":null})")
                          .get_object();
  EXPECT_EQ(DiffFields(want, have), (std::vector<std::string>{"active", "missing", "status"}));
  EXPECT_TRUE(DiffFields(json::Object(), have).empty());
}

// The IDs are primary keys, so a changed derivation would no longer find records already seeded.
// The last line compares the names "projects/shop" and "project/s/shop".
TEST(RecIdTest, FixedVectors) {
  EXPECT_EQ(RecId("projects", "shop"), "78d87489-f3c0-5c21-bc83-cef9adcac5bd");
  EXPECT_EQ(RecId("clients", "kettle"), "0ff2c651-66af-5fca-ba63-2dd698e9f359");
  EXPECT_EQ(RecId("tasks", "shop-dev"), "83dda3da-6842-5cb6-92bf-e9f186d22d1a");
  EXPECT_EQ(RecId("people", "ä"), "fbcdf187-f718-5d56-a38a-f9ae2329c142");
  EXPECT_NE(RecId("projects", "shop"), RecId("project", "s/shop"));
}

// Extra keys are tolerated at the top level only: the "colors" object with a further "b" does not
// match, since nested values must be deeply equal.
TEST(IncludesKeysTest, Table) {
  struct Case {
    std::string want;
    std::optional<std::string> have;  // nullopt: absent
    bool includes;
  };
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, true},
      {R"({})", R"("text")", true},
      {R"({"decimals":2})", R"({"decimals":2.0,"style":"plain"})", true},
      {R"({"colors":{"a":"red","b":"blue"}})", R"({"colors":{"b":"blue","a":"red"}})", true},
      {R"({"colors":{"a":"red"}})", R"({"colors":{"a":"red","b":"blue"}})", false},
      {R"({"order":["a","b"]})", R"({"order":["b","a"]})", false},
      {R"({"unit":"GB"})", R"({"unit":"MB"})", false},
      {R"({"unit":"GB"})", R"({})", false},
      {R"({"unit":"GB"})", std::nullopt, false},
      {R"({"unit":"GB"})", R"(["unit"])", false},
  };
  for (const Case& c : cases) {
    json::Value have = c.have ? J(*c.have) : json::Value();
    EXPECT_EQ(IncludesKeys(J(c.want).get_object(), c.have ? &have : nullptr), c.includes)
        << c.want << " in " << c.have.value_or("(absent)");
  }
}

// Two entries are named "Demo" and the first, id 3, wins. The number 1 is not the text "1", and an
// absent field does not match "".
TEST(FindByFieldTest, FirstExactTextMatch) {
  std::vector<json::Object> list;
  for (const char* text : {R"({"id":"1","name":1})", R"({"id":"2","name":"demo"})",
                           R"({"id":"3","name":"Demo"})", R"({"id":"4","name":"Demo"})"}) {
    list.push_back(J(text).get_object());
  }
  const json::Object* found = FindByField(list, "name", "Demo");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Str(*found, "id"), "3");
  EXPECT_EQ(FindByField(list, "name", "1"), nullptr);
  EXPECT_EQ(FindByField(list, "missing", ""), nullptr);
}

TEST(StrTest, OnlyText) {
  json::Value v = J(R"({"a":"x","b":1,"c":null})");
  EXPECT_EQ(Str(v, "a"), "x");
  EXPECT_EQ(Str(v, "b"), "");
  EXPECT_EQ(Str(v, "c"), "");
  EXPECT_EQ(Str(v, "d"), "");
  EXPECT_EQ(Str(J("[1]"), "a"), "");
}

// The " ..." is not counted in the limit, so "abcd" cut at 3 gives 7 bytes. In "aä" byte 2 lies
// inside the "ä", so the cut moves back to 1.
TEST(CutTest, KeepsShortTextAndNeverSplitsACharacter) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc ..."},
      {"", 0, ""},
      // "ä" is two bytes: a limit inside it cuts before it.
      {"aä", 2, "a ..."},
      {"aäb", 3, "aä ..."},
      {"äö", 1, " ..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cut(c.text, c.limit), c.want) << c.text << " " << c.limit;
  }
}

TEST(PlainTextTest, Forms) {
  EXPECT_EQ(PlainText(J("5610")), "5610");
  EXPECT_EQ(PlainText(J("5610.0")), "5610");
  EXPECT_EQ(PlainText(J("27.5")), "27.5");
  EXPECT_EQ(PlainText(J("null")), "<nil>");
  EXPECT_EQ(PlainText(J(R"(["a",1,true])")), "[a 1 true]");
  EXPECT_EQ(PlainText(J(R"({"b":{"x":"y"},"a":null})")), "map[a:<nil> b:map[x:y]]");
  EXPECT_EQ(PlainNumber(0.5), "0.5");
  EXPECT_EQ(PlainNumber(1e6), "1000000");
}

}  // namespace
}  // namespace oxvane::demo
