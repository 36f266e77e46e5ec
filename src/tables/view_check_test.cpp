// The check of saved-view settings against a table's columns.

#include "tables/view_check.h"

#include <gtest/gtest.h>

#include <string>

namespace oxvane::tables {
namespace {

// Builds a column whose UI type and display format are fixed, so that cases differ only in ID,
// name, kind and display name. A given `display` replaces the column name as the effective name.
metastore::MetaColumn Col(std::string id, std::string name, std::string kind,
                          std::optional<std::string> display = std::nullopt) {
  metastore::MetaColumn c;
  c.id = std::move(id);
  c.column_name = std::move(name);
  c.field_kind = metastore::StoredFieldKind::FromText(kind);
  c.display_name = std::move(display);
  c.ui_type = schema::UIType::kText;
  c.display_format = "plain";
  return c;
}

// One table with at least one column of each kind the cases need. IDs and names differ on purpose:
// settings refer to columns by effective name, column lists by ID, so mixing them up fails a case.
// Registry, link definitions and template lister stay unset until a test fills them in.
ViewCheckInputs Table() {
  ViewCheckInputs in;
  in.table_id = "t1";
  in.columns = {Col("c1", "id", "physical"),   Col("c2", "title", "physical", "Titel"),
                Col("c3", "n", "auto_number"), Col("c4", "f", "formula"),
                Col("c5", "lk", "lookup"),     Col("c6", "ln", "links"),
                Col("c7", "ro", "rollup")};
  return in;
}

// Each pass wraps the tree in one more group, which pushes the leaf one level down. With the root
// at depth 0, five groups put the leaf at depth 5, the last one allowed, and six put it at depth
// 6.
query::FilterNode Nested(int groups, query::FilterNode leaf) {
  for (int i = 0; i < groups; ++i) leaf = query::And({leaf});
  return leaf;
}

// `n` conditions joined by OR.
query::FilterNode Ors(size_t n) {
  // The same valid leaf is repeated, so the number of conditions is the only thing that can make
  // the tree fail.
  std::vector<query::FilterNode> leaves(n, query::Leaf("id", query::FilterOp::kEq, 1));
  query::FilterNode group = query::And(std::move(leaves));
  group.conjunction = "OR";
  return group;
}

TEST(ViewCheckTest, ColumnUsesByKind) {
  struct Case {
    std::string name;
    ViewSettings view;
    std::string error;  // "" accepted
  };
  // These helpers set one part of the settings and leave the rest empty, so an error can only come
  // from the part under test.
  auto sorts = [](std::string c) { return ViewSettings{.sorts = {{c, true}}}; };
  auto groups = [](std::string c) { return ViewSettings{.group_by = {c}}; };
  auto filter = [](std::string c) {
    return ViewSettings{.filters = query::Leaf(c, query::FilterOp::kEq, 1)};
  };
  auto summary = [](std::string c, std::string fn) { return ViewSettings{.summaries = {{c, fn}}}; };
  const Case cases[] = {
      {"sort by display name", sorts("Titel"), ""},
      {"sort by hidden column name", sorts("title"), "unknown sort column: \"title\""},
      {"sort by auto number", sorts("n"), ""},
      {"sort by formula", sorts("f"), "unknown sort column: \"f\""},
      {"sort by lookup", sorts("lk"), "unknown sort column: \"lk\""},
      {"group by lookup", groups("lk"), "unknown group_by column: \"lk\""},
      {"group by physical", groups("id"), ""},
      {"filter lookup", filter("lk"), ""},
      {"filter links", filter("ln"), ""},
      {"filter formula", filter("f"), "unknown filter column: \"f\""},
      {"filter rollup", filter("ro"), "unknown filter column: \"ro\""},
      {"summary of formula", summary("f", "SUM"), ""},
      {"summary lower case", summary("id", "sum"), "unsupported aggregate function: \"sum\""},
      {"summary unknown", summary("zz", "MAX"), "unknown summary column: \"zz\""},
      {"column list", ViewSettings{.columns = {{"c4", false}, {"c4", true}}}, ""},
      {"column list unknown", ViewSettings{.columns = {{"c9", true}}}, "unknown column id: \"c9\""},
      {"five levels deep",
       ViewSettings{.filters = Nested(5, query::Leaf("id", query::FilterOp::kEq, 1))}, ""},
      {"six levels deep",
       ViewSettings{.filters = Nested(6, query::Leaf("id", query::FilterOp::kEq, 1))},
       "filter nesting exceeds maximum depth of 5"},
      {"as many conditions as allowed", ViewSettings{.filters = Ors(query::kMaxFilterConditions)},
       ""},
      {"one condition too many", ViewSettings{.filters = Ors(query::kMaxFilterConditions + 1)},
       "filter has more than the maximum of 256 conditions"},
      // The first failure in check order wins: filters before sorts.
      {"order of checks",
       ViewSettings{.filters = query::Leaf("f", query::FilterOp::kEq, 1), .sorts = {{"f", false}}},
       "unknown filter column: \"f\""},
  };
  for (const Case& c : cases) {
    Result<ViewSettings> got = ValidateViewSettings(c.view, Table());
    // Success is mapped to the empty string, so one comparison covers accepted and refused cases,
    // and an unexpected refusal prints its message.
    EXPECT_EQ(got.ok() ? std::string() : got.status().message(), c.error) << c.name;
  }
}

// An empty leaf is replaced where it stands rather than removed: the OR group keeps two members,
// the first now written as {}. Dropping it would change what the OR matches.
TEST(ViewCheckTest, EmptyLeavesBecomeNoFilter) {
  ViewSettings v{.filters = query::And({query::Leaf("", query::FilterOp::kEq, 1),
                                        query::Leaf("id", query::FilterOp::kEq, 2)})};
  // The group is built as an AND, so the conjunction has to be overwritten before the check runs.
  v.filters.conjunction = "OR";
  Result<ViewSettings> got = ValidateViewSettings(v, Table());
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->filters.MarshalJSON(), R"({"or":[{},{"col":"id","op":"eq","val":2}]})");
}

// Stands in for a registered module: it keeps the facts it was handed, refuses the key "bad" and
// otherwise adds a key of its own.
class FakeViewModule : public ViewModule {
 public:
  Result<std::map<std::string, std::string>> ValidateConfig(
      const std::map<std::string, std::string>& settings,
      const ViewColumnFacts& facts) const override {
    // Recorded before the refusal, so a test can look at the facts even when the settings are
    // rejected.
    seen = facts;
    if (settings.count("bad")) return Status::Error("unknown module_config key: \"bad\"");
    auto out = settings;
    // The added key shows that the module's returned map is what ends up in the view, not the map
    // of the request.
    out["normalised"] = "yes";
    return out;
  }
  // Mutable because ValidateConfig is const and still has to record its argument.
  mutable ViewColumnFacts seen;
};

class FakeRegistry : public ViewModuleRegistry {
 public:
  // The pointer refers into this registry, which must therefore outlive the check that uses it.
  const ViewModule* Lookup(std::string_view type) const override {
    return type == "calendar" ? &module : nullptr;
  }
  FakeViewModule module;
};

TEST(ViewCheckTest, ModuleSettingsByViewType) {
  FakeRegistry registry;
  const std::map<std::string, std::string> given{{"k", "v"}};
  struct Case {
    std::string type;
    bool with_registry;
    std::map<std::string, std::string> want;
  };
  // The two "kanban" rows differ only in the registry: without one the settings are dropped, with
  // one that has no such module they are kept as given.
  const Case cases[] = {
      {"", true, {}},
      {"grid", true, {}},
      {"kanban", false, {}},
      {"kanban", true, given},  // no module for the type: kept unchecked
      {"calendar", true, {{"k", "v"}, {"normalised", "yes"}}},
  };
  for (const Case& c : cases) {
    ViewCheckInputs in = Table();
    in.modules = c.with_registry ? &registry : nullptr;
    Result<ViewSettings> got =
        ValidateViewSettings(ViewSettings{.view_type = c.type, .module_config = given}, in);
    ASSERT_TRUE(got.ok()) << c.type << ": " << got.status().message();
    EXPECT_EQ(got->module_config, c.want) << c.type << " registry " << c.with_registry;
  }

  // The second half fills every source of column facts and reads back what the module received.
  ViewCheckInputs in = Table();
  in.modules = &registry;
  in.columns[1].is_foreign_key = true;
  in.columns[1].fk_target_table_id = "t2";
  // Each side's column maps to the table on the other side: c6 leads to t3 and x6 back to t1,
  // although x6 is no column of t1.
  in.link_defs = {{metastore::LinkDef{.meta_table_a_id = "t1",
                                      .meta_column_a_id = "c6",
                                      .meta_table_b_id = "t3",
                                      .meta_column_b_id = "x6"}}};
  in.templates = [] { return Result<std::set<std::string>>(std::set<std::string>{"tpl"}); };
  // The module's own message must come through unchanged, without a prefix.
  Result<ViewSettings> bad = ValidateViewSettings(
      ViewSettings{.view_type = "calendar", .module_config = {{"bad", "1"}}}, in);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "unknown module_config key: \"bad\"");
  const ViewColumnFacts& f = registry.module.seen;
  EXPECT_EQ(f.table_id, "t1");
  EXPECT_EQ(f.kinds.at("c4"), "formula");
  EXPECT_EQ(f.targets.at("c2"), "t2");
  EXPECT_EQ(f.targets.at("c6"), "t3");
  EXPECT_EQ(f.targets.at("x6"), "t1");
  EXPECT_EQ(f.templates, (std::set<std::string>{"tpl"}));

  // The listing fails before the module is asked, so even empty settings are refused, and here the
  // error does carry a prefix.
  in.templates = [] { return Result<std::set<std::string>>(Status::Error("store down")); };
  Result<ViewSettings> down = ValidateViewSettings(ViewSettings{.view_type = "calendar"}, in);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.status().message(), "list document templates: store down");
}

}  // namespace
}  // namespace oxvane::tables
