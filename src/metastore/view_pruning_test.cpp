/*
 * Checks that pruning a view removes just the parts that refer to columns the table no longer has,
 * and that it reports whether it removed anything. Filters are written and compared as JSON text;
 * the other lists are built and compared directly. Both tests use the same two columns, one of
 * which has a display name that hides its column name.
 */
#include "metastore/view_pruning.h"

#include <gtest/gtest.h>

#include "lib/base/result.h"

namespace oxvane::metastore {
namespace {

// Sets display_name only when one is given, so a column without it goes by its column name.
MetaColumn PrunedViewColumn(std::string id, std::string name, std::string display = "") {
  MetaColumn c;
  c.id = std::move(id);
  c.column_name = std::move(name);
  if (!display.empty()) c.display_name = std::move(display);
  return c;
}

// A text that does not parse fails the test but still yields an empty filter, so the failed result
// is never dereferenced.
query::FilterNode PrunedViewFilter(std::string_view json) {
  Result<query::FilterNode> f = query::FilterNode::UnmarshalJSON(json);
  EXPECT_TRUE(f.ok()) << json;
  return f.ok() ? *f : query::FilterNode{};
}

TEST(DropGoneColumns, FiltersKeepWhatStillNamesAColumn) {
  // "shown" is the effective name of column c2; "c2" itself is no name any more.
  const std::vector<MetaColumn> columns = {PrunedViewColumn("i1", "a"),
                                           PrunedViewColumn("i2", "c2", "shown")};
  struct Case {
    std::string name, filter, want;
    bool dropped;
  };
  // An empty group and no filter both print as "{}", so for those cases the dropped flag has to
  // tell "left alone" from "removed". In the last case the inner group empties first, which then
  // empties the outer one.
  const std::vector<Case> cases = {
      {"nothing gone", R"({"and":[{"col":"a","op":"eq","val":1}]})",
       R"({"and":[{"col":"a","op":"eq","val":1}]})", false},
      {"no filter", "{}", "{}", false},
      {"an empty group stays as it was", R"({"and":[]})", "{}", false},
      {"a gone leaf", R"({"col":"gone","op":"is_null"})", "{}", true},
      {"by effective name",
       R"({"or":[{"col":"c2","op":"eq","val":1},{"col":"shown","op":"eq","val":2}]})",
       R"({"or":[{"col":"shown","op":"eq","val":2}]})", true},
      {"a group emptied by the drop goes",
       R"({"and":[{"col":"a","op":"is_null"},{"or":[{"col":"gone","op":"is_null"},{"col":"x","op":"is_null"}]}]})",
       R"({"and":[{"col":"a","op":"is_null"}]})", true},
      {"every leaf gone", R"({"and":[{"or":[{"col":"gone","op":"is_null"}]}]})", "{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    View v;
    v.filters = PrunedViewFilter(c.filter);
    EXPECT_EQ(DropGoneColumns(v, columns), c.dropped);
    EXPECT_EQ(v.filters.MarshalJSON(), c.want);
  }
}

TEST(DropGoneColumns, SortsGroupingSummariesAndColumnList) {
  const std::vector<MetaColumn> columns = {PrunedViewColumn("i1", "a"),
                                           PrunedViewColumn("i2", "c2", "shown")};
  View v;
  v.sorts =
      std::vector<query::SortSpec>{{"gone", true}, {"shown", false}, {"c2", true}, {"a", true}};
  v.group_by = std::vector<std::string>{"c2", "a"};
  v.summaries = std::map<std::string, std::string>{{"a", "SUM"}, {"gone", "MAX"}};
  // The column list is matched by ID and not by name: i9 belongs to no column, while i2 stays
  // whatever its column is called.
  v.columns = std::vector<ViewColumn>{{"i9", true}, {"i2", false}, {"i1", true}};
  EXPECT_TRUE(DropGoneColumns(v, columns));
  // The survivors keep their order and their settings; "c2" goes although the column exists,
  // because its effective name is "shown".
  EXPECT_EQ(*v.sorts, (std::vector<query::SortSpec>{{"shown", false}, {"a", true}}));
  EXPECT_EQ(*v.group_by, std::vector<std::string>{"a"});
  EXPECT_EQ(*v.summaries, (std::map<std::string, std::string>{{"a", "SUM"}}));
  EXPECT_EQ(*v.columns, (std::vector<ViewColumn>{{"i2", false}, {"i1", true}}));
  // A second pass finds nothing; absent lists stay absent.
  EXPECT_FALSE(DropGoneColumns(v, columns));
  View bare;
  EXPECT_FALSE(DropGoneColumns(bare, columns));
  EXPECT_FALSE(bare.sorts || bare.group_by || bare.summaries || bare.columns);
}

}  // namespace
}  // namespace oxvane::metastore
