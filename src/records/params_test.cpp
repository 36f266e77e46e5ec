/*
 * Checks the parameter parsers and name translators of the record routes by feeding them literal
 * text and comparing exact results, error messages included. Most tests are tables of cases run in
 * a loop, where success and failure are flattened into one string, so a single expected value
 * covers either outcome. The column-role and field-selection tests share one ten-column table
 * built by Sample from Col, while the other parsers get small name sets of their own. Filters,
 * projected records and renamed records are compared as written JSON text, so key order in the
 * expected strings matters.
 */
#include "records/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"

namespace oxvane::records {
namespace {

using ::testing::ElementsAre;

// Builds a column from the few properties these tests depend on. An empty display leaves
// display_name unset, so the effective name falls back to the column name, as "id" does in the
// role lists.
metastore::MetaColumn Col(std::string name, std::string kind, std::string display = "",
                          bool fk = false, bool pk = false) {
  metastore::MetaColumn c;
  // Must come before the next line, which moves name away.
  c.id = "id-" + name;
  c.column_name = std::move(name);
  c.field_kind = metastore::StoredFieldKind::FromText(kind);
  if (!display.empty()) c.display_name = display;
  c.is_foreign_key = fk;
  c.is_primary_key = pk;
  return c;
}

// A table with one column for each field kind under test, plus a foreign key (owner), a primary
// key (id) and a display name differing from the column name (qty, shown as "Menge"). The purpose
// decides whether the formula column total may be sorted and filtered.
TableColumns Sample(Purpose p = Purpose::kList) {
  return TableColumns::Build(
      {Col("id", "physical", "", false, true), Col("qty", "physical", "Menge"),
       Col("owner", "physical", "", true), Col("n", "auto_number"), Col("total", "formula"),
       Col("city", "lookup"), Col("tags", "links"), Col("sum", "rollup"),
       Col("kids", "child_records"), Col("files", "attachment")},
      p);
}

// A NameSet iterates in byte order, so the expected lists put "Menge" before the lower-case names,
// not in display order.
std::vector<std::string> Names(const NameSet& s) { return {s.begin(), s.end()}; }

TEST(TableColumnsTest, RolesByFieldKind) {
  TableColumns t = Sample();
  EXPECT_THAT(Names(t.sortable), ElementsAre("Menge", "id", "n", "owner", "total"));
  // Filtering accepts more than sorting: the lookup city and the links column tags are added here,
  // but neither can be sorted or grouped.
  EXPECT_THAT(Names(t.filterable),
              ElementsAre("Menge", "city", "id", "n", "owner", "tags", "total"));
  EXPECT_THAT(Names(t.groupable), ElementsAre("Menge", "id", "n", "owner"));
  // All ten sample columns can be summarized, including the attachment and child-record ones.
  EXPECT_EQ(t.summarizable.size(), 10u);
  // These are column names in display order, hence "qty" in second place and not "Menge".
  EXPECT_THAT(t.real_columns, ElementsAre("id", "qty", "owner", "n"));
  EXPECT_EQ(t.column_of.at("Menge"), "qty");
  EXPECT_TRUE(t.needs_compute);
  TableColumns e = Sample(Purpose::kExport);
  // For the export, total drops out of both lists and nothing else changes.
  EXPECT_THAT(Names(e.sortable), ElementsAre("Menge", "id", "n", "owner"));
  EXPECT_THAT(Names(e.filterable), ElementsAre("Menge", "city", "id", "n", "owner", "tags"));
  EXPECT_FALSE(TableColumns::Build({Col("a", "physical")}, Purpose::kList).needs_compute);
}

TEST(ParsePaginationTest, Cases) {
  struct Case {
    std::string limit, offset;
    std::optional<int64_t> page_size;
    int64_t want_limit, want_offset;
  };
  // A leading plus parses, so "+7" gives 7, while "-3" is not above 0 and the offset falls back to
  // 0. The cap applies to the caller's default too: 5000 becomes 1000. The twenty-digit limit does
  // not fit in int64_t, so it counts as unparsable and gives 100 instead of the cap.
  for (const Case& c : std::vector<Case>{{"", "", std::nullopt, 100, 0},
                                         {"0", "", std::nullopt, 100, 0},
                                         {"abc", "x", std::nullopt, 100, 0},
                                         {"+7", "-3", std::nullopt, 7, 0},
                                         {"5000", "12", std::nullopt, 1000, 12},
                                         {"", "", 25, 25, 0},
                                         {"", "", 5000, 1000, 0},
                                         {"", "", 0, 100, 0},
                                         {"", "", -4, 100, 0},
                                         {"3", "", 25, 3, 0},
                                         {"99999999999999999999", "", std::nullopt, 100, 0}}) {
    SCOPED_TRACE(c.limit + "/" + c.offset);
    Page p = ParsePagination(c.limit, c.offset, c.page_size);
    EXPECT_EQ(p.limit, c.want_limit);
    EXPECT_EQ(p.offset, c.want_offset);
  }
}

TEST(ParseSortTest, Cases) {
  // The name "-x" is in the set to show that one dash is stripped: "--x" sorts by "-x" descending,
  // whereas "--qty" looks up "-qty" and fails.
  NameSet set{"price", "qty", "-x"};
  struct Case {
    std::string in;
    std::string want;  // "col:asc|..." or the error
  };
  // Items are trimmed before the dash is taken off, not after, so "- qty" looks up " qty" and
  // fails. An empty item, as after a trailing comma, is skipped, but a lone "-" is an item with an
  // empty name and an error. Repeated names are kept.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {" price , -qty ,", "price:asc|qty:desc"},
           {"price,price", "price:asc|price:asc"},
           {"-", "unknown sort column: \"\""},
           {"--qty", "unknown sort column: \"-qty\""},
           {"--x", "-x:desc"},
           {"- qty", "unknown sort column: \" qty\""},
           {"nope", "unknown sort column: \"nope\""},
       }) {
    SCOPED_TRACE(c.in);
    auto r = ParseSort(c.in, set);
    std::string got;
    if (!r.ok()) {
      got = r.status().message();
    } else {
      for (const auto& s : *r)
        got += (got.empty() ? "" : "|") + s.column + (s.desc ? ":desc" : ":asc");
    }
    EXPECT_EQ(got, c.want);
  }
  auto g = ParseGroupBy(" qty,price ,", set);
  ASSERT_TRUE(g.ok());
  EXPECT_THAT(*g, ElementsAre("qty", "price"));
  // Grouping has no direction, so the dash stays part of the name and "-price" is unknown.
  EXPECT_EQ(ParseGroupBy("qty,-price", set).status().message(),
            "unknown group_by column: \"-price\"");
}

TEST(ParseWhereTest, Cases) {
  NameSet set{"a", "b"};
  struct Case {
    std::string in;
    std::string want;  // the validated tree's JSON or the error
  };
  const std::string leaf = R"({"col":"a","op":"eq","val":1})";
  std::string five = leaf, six = leaf;
  // Depth starts at 0 at the root, so five wrappers put the leaf at depth 5, the deepest allowed,
  // and the six below put it one level too deep.
  for (int i = 0; i < 5; ++i) five = R"({"and":[)" + five + "]}";
  for (int i = 0; i < 6; ++i) six = R"({"and":[)" + six + "]}";
  // Conditions are counted over the whole tree; leaves without a column are none.
  auto ors = [&](size_t n, std::string_view extra) {
    std::string out = R"({"or":[)";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + leaf;
    return out + std::string(extra) + "]}";
  };
  // Exactly 256 conditions plus a leaf without a column, which must not tip the count over the
  // limit.
  const std::string at_limit = ors(query::kMaxFilterConditions, R"(,{"op":"eq"})");
  // Groups of 128 and 129 conditions: each is under the limit alone, but together they make 257. A
  // count kept per group would let this through.
  const std::string split_over_groups = R"({"and":[)" + ors(query::kMaxFilterConditions / 2, "") +
                                        "," + ors(query::kMaxFilterConditions / 2 + 1, "") + "]}";
  // The limit is spelled out here, so changing query::kMaxFilterConditions means changing this
  // text as well.
  const std::string too_many = "filter has more than the maximum of 256 conditions";
  // The 14 characters cut from at_limit are the 12 of the column-less leaf with its comma and the
  // closing "]}"; the leaf comes back as {}. An unknown operator is an error only on a leaf that
  // names a column. The last case shows the array form with capitalized keys, where a single
  // element is reduced to a plain leaf.
  for (const Case& c : std::vector<Case>{
           {at_limit, at_limit.substr(0, at_limit.size() - 14) + ",{}]}"},
           {ors(query::kMaxFilterConditions + 1, ""), too_many},
           {ors(1000, ""), too_many},
           {split_over_groups, too_many},
           {"", "{}"},
           {leaf, leaf},
           {five, five},
           {six, "filter nesting exceeds maximum depth of 5"},
           {R"({"col":"z","op":"eq"})", "unknown filter column: \"z\""},
           {R"({"col":"a","op":"between"})", "unsupported filter operator: \"between\""},
           {R"({"op":"between"})", "{}"},
           {R"({"or":[{"col":"a","op":"is_null"},{"op":"x"}]})",
            R"({"or":[{"col":"a","op":"is_null"},{}]})"},
           {R"([{"Column":"b","Op":"in","Value":[1,"2"]}])",
            R"({"col":"b","op":"in","val":[1,"2"]})"},
       }) {
    SCOPED_TRACE(c.in);
    auto r = ParseWhere(c.in, set);
    EXPECT_EQ(r.ok() ? r->MarshalJSON() : r.status().message(), c.want);
  }
  auto bad = ParseWhere("{nope", set);
  ASSERT_FALSE(bad.ok());
  // Just the prefix is compared, since the rest of the message is the JSON reader's own wording.
  EXPECT_THAT(bad.status().message(), ::testing::StartsWith("invalid where JSON: "));
}

TEST(ParseSummaryTest, Cases) {
  NameSet set{"a", "b"};
  struct Case {
    std::string in, want;
  };
  // Empty text means no summary was asked for ("none"), while "{}" is a summary with no entries
  // (""); the two must stay distinct. Function names are case-sensitive.
  for (const Case& c : std::vector<Case>{
           {"", "none"},
           {R"({"a":"SUM","b":"MAX"})", "a=SUM,b=MAX,"},
           {"{}", ""},
           {R"({"a":"sum"})", "unsupported aggregate function: \"sum\""},
           {R"({"z":"SUM"})", "unknown summary column: \"z\""},
       }) {
    SCOPED_TRACE(c.in);
    auto r = ParseSummary(c.in, set);
    std::string got;
    if (!r.ok()) {
      got = r.status().message();
    } else if (!r->has_value()) {
      got = "none";
    } else {
      for (const auto& [k, v] : **r) got += k + "=" + std::string(ToString(v)) + ",";
    }
    EXPECT_EQ(got, c.want);
  }
  // A value that is not a string, cut-off text and a top-level array all count as invalid JSON,
  // not as unknown columns or functions.
  for (const char* bad : {R"({"a":1})", "[", R"(["SUM"])"}) {
    auto r = ParseSummary(bad, set);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.status().message(), ::testing::StartsWith("invalid summary JSON: "));
  }
}

TEST(TranslateTest, NamesBecomeColumnNames) {
  NameMap names{{"Menge", "qty"}};
  auto tree = query::FilterNode::UnmarshalJSON(
      R"({"or":[{"col":"Menge","op":"gt","val":1},{"col":"other","op":"is_null"}]})");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(TranslateFilterColumns(names, *tree).MarshalJSON(),
            R"({"or":[{"col":"qty","op":"gt","val":1},{"col":"other","op":"is_null"}]})");
  auto sorts = TranslateSortColumns(names, {{"Menge", true}, {"x", false}});
  EXPECT_EQ(sorts[0], (query::SortSpec{"qty", true}));
  EXPECT_EQ(sorts[1], (query::SortSpec{"x", false}));
  EXPECT_THAT(TranslateGroupByColumns(names, {"x", "Menge"}), ElementsAre("x", "qty"));
  EXPECT_TRUE(FilterReferencesAny({"other"}, *tree));
  // The tree still holds the effective name "Menge", because translation returns a new tree and
  // leaves its input alone.
  EXPECT_FALSE(FilterReferencesAny({"qty"}, *tree));
  EXPECT_TRUE(SortReferencesAny({"x"}, sorts));
}

TEST(FieldsTest, SelectionAndProjection) {
  TableColumns t = Sample();
  struct Case {
    std::string in;
    std::string set;  // joined selected names, or the error
    std::vector<std::string> physical;
    bool needs_compute;
  };
  // Selected names come back sorted and once each. A formula such as total adds nothing to
  // physical but sets needs_compute; owner does both, being a real column with a label. Fields go
  // by effective name, so "qty" is unknown.
  for (const Case& c : std::vector<Case>{
           {"", "none", {}, false},
           {" , ", "none", {}, false},
           {"Menge,Menge,", "Menge", {"qty"}, false},
           {"id,n", "id,n", {"id", "n"}, false},
           {"owner", "owner", {"owner"}, true},
           {"total,id", "id,total", {"id"}, true},
           {"qty", "unknown field: \"qty\"", {}, false},
       }) {
    SCOPED_TRACE(c.in);
    auto r = ParseFields(c.in, t);
    if (!r.ok()) {
      EXPECT_EQ(r.status().message(), c.set);
      continue;
    }
    if (!r->has_value()) {
      EXPECT_EQ(c.set, "none");
      continue;
    }
    std::string set;
    for (const auto& s : (*r)->set) set += (set.empty() ? "" : ",") + s;
    EXPECT_EQ(set, c.set);
    EXPECT_EQ((*r)->physical, c.physical);
    EXPECT_EQ((*r)->needs_compute, c.needs_compute);
  }
  auto sel = ParseFields("owner,Menge", t);
  ASSERT_TRUE(sel.ok() && sel->has_value());
  // auto copies the object out of the temporary parse result, so rec may be changed and outlives
  // it.
  auto rec = json::Parse(R"({"id":1,"Menge":2,"owner":3,"_fk_display":{"owner":"Ann","other":"x"},)"
                         R"("_fk_display_format":{"owner":"plain"}})")
                 ->as_object();
  (*sel)->Project(rec);
  EXPECT_EQ(json::Write(rec), R"({"Menge":2,"_fk_display":{"owner":"Ann"},"owner":3})");
  // Without owner selected no label is left, so "_fk_display" itself must go rather than stay as
  // an empty map.
  auto only = ParseFields("Menge", t);
  auto rec2 = json::Parse(R"({"Menge":2,"_fk_display":{"owner":"Ann"}})")->as_object();
  (*only)->Project(rec2);
  EXPECT_EQ(json::Write(rec2), R"({"Menge":2})");
}

TEST(EffectiveNamesTest, RenamesRecordAndLabelMaps) {
  std::vector<metastore::MetaColumn> cols{Col("qty", "physical", "Menge"),
                                          Col("owner", "physical", "Besitzer", true),
                                          Col("x", "physical")};
  // The record already has a "Menge" key with 0, which the 1 moved from "qty" must replace. The
  // column x has no display name and "unknown" matches no column, so both keep their keys.
  auto rec = json::Parse(R"({"qty":1,"Menge":0,"owner":2,"x":3,"unknown":4,)"
                         R"("_fk_display":{"owner":"Ann"},"_fk_display_format":{"owner":"p"}})")
                 ->as_object();
  ApplyEffectiveColumnNames(rec, cols);
  EXPECT_EQ(json::Write(rec), R"({"Besitzer":2,"Menge":1,"_fk_display":{"Besitzer":"Ann"},)"
                              R"("_fk_display_format":{"Besitzer":"p"},"unknown":4,"x":3})");
}

}  // namespace
}  // namespace oxvane::records
