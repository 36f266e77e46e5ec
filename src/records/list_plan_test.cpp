#include "records/list_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "wire/errors.h"

namespace oxvane::records::list_plan_testing {
namespace {

metastore::MetaColumn Col(std::string name, std::string kind, std::string display = "",
                          bool pk = false) {
  metastore::MetaColumn c;
  c.id = "id-" + name;
  c.column_name = std::move(name);
  c.field_kind = metastore::StoredFieldKind::FromText(kind);
  if (!display.empty()) c.display_name = display;
  c.is_primary_key = pk;
  return c;
}

TableColumns Sample(Purpose p) {
  return TableColumns::Build({Col("id", "physical", "", true), Col("qty", "physical", "Menge"),
                              Col("city", "physical"), Col("total", "formula")},
                             p);
}

// A view of the sample table: filter on Menge, sorted by city, grouped by
// Menge, pages of 25, summing Menge.
metastore::View SampleView() {
  metastore::View v;
  v.id = "v1";
  v.filters = query::Leaf("Menge", query::FilterOp::kGt, json::Value(1));
  v.sorts = std::vector<query::SortSpec>{{"city", true}};
  v.group_by = std::vector<std::string>{"Menge"};
  v.page_size = 25;
  v.summaries = std::map<std::string, std::string>{{"Menge", "SUM"}};
  return v;
}

std::string SortsText(const std::vector<query::SortSpec>& sorts) {
  std::string out;
  for (const auto& s : sorts) {
    if (!out.empty()) out += ",";
    out += (s.desc ? "-" : "") + s.column;
  }
  return out;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

std::string SummariesText(const Summaries& s) {
  std::string out;
  for (const auto& [k, v] : s) out += k + ":" + std::string(ToString(v)) + ";";
  return out;
}

// What the plan takes from the view and from the parameters, and what it
// hands the statements: column names, the groups leading the sorts, the key
// ordering the rest.
TEST(PlanListTest, ViewDefaultsParametersAndTheirDatabaseForm) {
  struct Case {
    std::string name;
    bool view;
    ListParams params;
    Purpose purpose;
    std::string filter, db_filter, sorts, db_sorts, groups, summaries;
    int64_t limit, offset;
    bool in_memory;
  };
  const std::string menge_gt_1 = R"({"col":"Menge","op":"gt","val":1})";
  const std::string qty_gt_1 = R"({"col":"qty","op":"gt","val":1})";
  for (const Case& c : std::vector<Case>{
           {"nothing: the key orders",
            false,
            {},
            Purpose::kList,
            "{}",
            "{}",
            "id",
            "id",
            "",
            "",
            100,
            0,
            false},
           {"the view's defaults",
            true,
            {},
            Purpose::kList,
            menge_gt_1,
            qty_gt_1,
            "-city,id",
            "qty,-city,id",
            "qty",
            "Menge:SUM;",
            25,
            0,
            false},
           {"parameters over the view",
            true,
            {.sort = "-Menge",
            .where = R"({"col":"city","op":"eq","val":"Oslo"})",
            .group_by = "",
            .summary = R"({"city":"COUNT"})",
            .limit = "5",
            .offset = "10"},
            Purpose::kList,
            R"({"col":"city","op":"eq","val":"Oslo"})",
            R"({"col":"city","op":"eq","val":"Oslo"})",
            "-Menge,id",
            "-qty,id",
            "",
            "city:COUNT;",
            5,
            10,
            false},
           {"an empty sort clears the view's",
            true,
            {.sort = ""},
            Purpose::kList,
            menge_gt_1,
            qty_gt_1,
            "id",
            "qty,id",
            "qty",
            "Menge:SUM;",
            25,
            0,
            false},
           {"the export reads no summary",
            true,
            {.summary = R"({"city":"COUNT"})"},
            Purpose::kExport,
            menge_gt_1,
            qty_gt_1,
            "-city,id",
            "qty,-city,id",
            "qty",
            "",
            25,
            0,
            false},
           {"a formula sort is done in memory",
            false,
            {.sort = "total"},
            Purpose::kList,
            "{}",
            "{}",
            "total,id",
            "total,id",
            "",
            "",
            100,
            0,
            true},
           {"a key already sorted by keeps its direction",
            false,
            {.sort = "city,-id"},
            Purpose::kList,
            "{}",
            "{}",
            "city,-id",
            "city,-id",
            "",
            "",
            100,
            0,
            false},
           {"a formula filter is done in memory",
            false,
            {.where = R"({"col":"total","op":"lt","val":3})"},
            Purpose::kList,
            R"({"col":"total","op":"lt","val":3})",
            R"({"col":"total","op":"lt","val":3})",
            "id",
            "id",
            "",
            "",
            100,
            0,
            true},
       }) {
    SCOPED_TRACE(c.name);
    TableColumns cols = Sample(c.purpose);
    auto load = [&]() -> Result<std::optional<metastore::View>> {
      if (!c.view) return std::optional<metastore::View>();
      return std::optional<metastore::View>(SampleView());
    };
    auto plan = PlanList(cols, c.params, load, c.purpose);
    ASSERT_TRUE(plan.ok()) << plan.status().message();
    EXPECT_EQ(plan->view.has_value(), c.view);
    EXPECT_EQ(plan->filter.MarshalJSON(), c.filter);
    EXPECT_EQ(plan->db_filter.MarshalJSON(), c.db_filter);
    EXPECT_EQ(SortsText(plan->sorts), c.sorts);
    EXPECT_EQ(SortsText(plan->db_sorts), c.db_sorts);
    EXPECT_EQ(Joined(plan->groups), c.groups);
    EXPECT_EQ(SummariesText(plan->summaries), c.summaries);
    EXPECT_EQ(plan->page.limit, c.limit);
    EXPECT_EQ(plan->page.offset, c.offset);
    EXPECT_EQ(plan->in_memory, c.in_memory);
  }
}

// Ties never decide a page: every column of a composite key ends the order,
// and a table without a key orders in memory by all its real columns while
// the statements leave the tail to the database's row order.
TEST(PlanListTest, TheOrderEndsInTheWholeKeyOrInEveryColumn) {
  struct Case {
    std::string name;
    std::vector<metastore::MetaColumn> columns;
    std::string sort;
    std::string sorts, db_sorts;
    bool keyless;
  };
  for (const Case& c : std::vector<Case>{
           {"composite key",
            {Col("note", "physical"), Col("b", "physical", "", true),
             Col("a", "physical", "Erste", true)},
            "note",
            "note,b,Erste",
            "note,b,a",
            false},
           {"composite key partly sorted by",
            {Col("a", "physical", "", true), Col("b", "physical", "", true)},
            "-b",
            "-b,a",
            "-b,a",
            false},
           {"no key",
            {Col("code", "physical"), Col("qty", "physical", "Menge"), Col("f", "formula")},
            "-Menge",
            "-Menge,code",
            "-qty",
            true},
           {"no key, nothing sorted",
            {Col("code", "physical"), Col("qty", "physical")},
            "",
            "code,qty",
            "",
            true},
       }) {
    SCOPED_TRACE(c.name);
    TableColumns cols = TableColumns::Build(c.columns, Purpose::kList);
    auto plan = PlanList(
        cols, {.sort = c.sort}, [] { return Result<std::optional<metastore::View>>(std::nullopt); },
        Purpose::kList);
    ASSERT_TRUE(plan.ok()) << plan.status().message();
    EXPECT_EQ(SortsText(plan->sorts), c.sorts);
    EXPECT_EQ(SortsText(plan->db_sorts), c.db_sorts);
    EXPECT_EQ(plan->keyless, c.keyless);
  }
}

// Errors come in the order the parameters are read, the view's between the
// fields and the rest; a formula order cannot be grouped or summarised.
TEST(PlanListTest, ErrorsInTheirOrder) {
  struct Case {
    std::string name;
    ListParams params;
    bool view_fails;
    std::string code, message;
  };
  for (const Case& c : std::vector<Case>{
           {"fields before the view",
            {.sort = "nope", .fields = "nope"},
            true,
            "invalid_fields",
            "unknown field: \"nope\""},
           {"the view before the sort", {.sort = "nope"}, true, "view_not_found", "view not found"},
           {"sort", {.sort = "nope"}, false, "invalid_sort", "unknown sort column: \"nope\""},
           {"where", {.where = "{"}, false, "invalid_where", ""},
           {"group_by",
            {.group_by = "total"},
            false,
            "invalid_group_by",
            "unknown group_by column: \"total\""},
           {"summary", {.summary = R"({"city":"sum"})"}, false, "invalid_summary", ""},
           {"formula order with a summary",
            {.sort = "total", .summary = R"({"city":"COUNT"})"},
            false,
            "computed_filter_unsupported",
            "sorting or filtering by a formula column can't be combined with group_by or summary"},
       }) {
    SCOPED_TRACE(c.name);
    TableColumns cols = Sample(Purpose::kList);
    auto load = [&]() -> Result<std::optional<metastore::View>> {
      if (c.view_fails) return wire::Fail(wire::kViewNotFound, "view not found");
      return std::optional<metastore::View>();
    };
    auto plan = PlanList(cols, c.params, load, Purpose::kList);
    ASSERT_FALSE(plan.ok());
    const wire::ApiError* e = wire::ApiError::From(plan.status().kind());
    ASSERT_NE(e, nullptr) << plan.status().message();
    EXPECT_EQ(e->code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(plan.status().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace oxvane::records::list_plan_testing
