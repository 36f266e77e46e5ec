/*
 * Checks the two functions of the schema document without any store. One test sends a list of
 * setting values through MapModuleConfigColumns with a fixed lookup of two IDs. The other reads a
 * document, writes it back and compares the text, so a single comparison covers the values read,
 * the keys left out and the order of the members. It then feeds the reader inputs that must fail.
 */
#include "schemadoc/document.h"

#include <gtest/gtest.h>

#include <map>

namespace oxvane::schemadoc {
namespace {

TEST(MapModuleConfigColumns, ConvertsReferencesAndKeepsEverythingElse) {
  // std::less<> lets find take the string_view as it is, without building a string.
  const std::map<std::string, std::string, std::less<>> ids{{"c1", "title"}, {"c2", "due"}};
  const ReferenceLookup lookup = [&](std::string_view ref) -> std::optional<std::string> {
    auto it = ids.find(ref);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string value, want;
  };
  for (const Case& tc : std::vector<Case>{
           {"c1", "title"},
           {"c1,c2", "title,due"},
           {"c2,c1,c2", "due,title,due"},
           {"c1,c9", "c1,c9"},    // one unknown part: the whole value stays
           {"c1, c2", "c1, c2"},  // parts are not trimmed
           {"c1,", "c1,"},
           {"true", "true"},
           {"", ""},
       }) {
    EXPECT_EQ(MapModuleConfigColumns(tc.value, lookup), tc.want) << tc.value;
  }
}

TEST(ReadDocument, ReadsEveryKeyAndRefusesWrongTypes) {
  // "TABLES" is found only by the match that ignores case, "unknown" and the null "page_size" must
  // not come out again, and the null column must come out with an empty name and kind.
  auto parsed = json::Parse(R"({"version":7,"TABLES":[{"schema_name":"s","table_name":"t",
      "columns":[{"name":"c","field_kind":"attachment","format_config":{"b":1,"a":[2]},
                  "attachment_max_file_size_bytes":5,"attachment_allowed_mime_types":["x/y"],
                  "links_is_side_a":true,"unknown":{}}, null],
      "views":[{"name":"v","view_type":"grid","is_default":true,"position":3,
                "filters":{"col":"c","op":"eq","val":1},"sorts":[{"Column":"c","Desc":true}],
                "group_by":["c"],"page_size":null,"summaries":{"c":"SUM"},
                "columns":[{"name":"c","visible":true}],"module_config":{"k":"v"}}]}]})");
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  Result<Document> doc = ReadDocument(*parsed);
  ASSERT_TRUE(doc.ok()) << doc.status().message();
  // "version" is not read: a document is written as version 1 whatever it said.
  EXPECT_EQ(json::Write(*doc),
            R"({"version":1,"tables":[{"schema_name":"s","table_name":"t","columns":[)"
            R"({"name":"c","field_kind":"attachment","format_config":{"a":[2],"b":1},)"
            R"("links_is_side_a":true,"attachment_max_file_size_bytes":5,)"
            R"("attachment_allowed_mime_types":["x/y"]},{"name":"","field_kind":""}],)"
            R"("views":[{"name":"v","view_type":"grid","is_default":true,"position":3,)"
            R"("filters":{"col":"c","op":"eq","val":1},"sorts":[{"Column":"c","Desc":true}],)"
            R"("group_by":["c"],"summaries":{"c":"SUM"},"columns":[{"name":"c","visible":true}],)"
            R"("module_config":{"k":"v"}}]}]})");

  // Each input has one wrong type, from the root down to a value inside a summaries map.
  for (const char* bad : {
           R"([])",
           R"({"tables":{}})",
           R"({"tables":[5]})",
           R"({"tables":[{"columns":[{"name":1}]}]})",
           R"({"tables":[{"columns":[{"attachment_max_file_size_bytes":1.5}]}]})",
           R"({"tables":[{"views":[{"sorts":[{"Desc":"yes"}]}]}]})",
           R"({"tables":[{"views":[{"summaries":{"a":1}}]}]})",
       }) {
    auto v = json::Parse(bad);
    // The text must parse, so that a refusal below comes from ReadDocument and not from the
    // parser.
    ASSERT_TRUE(v.ok()) << bad;
    EXPECT_FALSE(ReadDocument(*v).ok()) << bad;
  }
}

}  // namespace
}  // namespace oxvane::schemadoc
