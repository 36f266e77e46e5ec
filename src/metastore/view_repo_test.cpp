/*
 * Exercises ViewRepo against the fixture's database from two sides: through its own calls, and
 * through raw SQL that reads or alters the stored row. Raw reads pin the exact JSON text that
 * Create writes; raw updates plant texts and times, and the next Get or list shows how the store
 * treats them. Tests start with one table and a store on the shared handle, both made in SetUp. A
 * test that needs another table adds its own, since view names are unique per table.
 */
#include "metastore/view_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "testing/catalog_fixture.h"

namespace oxvane::metastore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class ViewRepoTest : public CatalogTest {
 protected:
  // The base set-up comes first because the lines after it use the fixture's db_ and AddTable.
  void SetUp() override {
    CatalogTest::SetUp();
    views_ = ViewRepo(db_);
    table_ = AddTable("ds", "public", "items");
  }

  // Leaves the ID empty for Create to fill, and an empty type too, which Create turns into "grid".
  // Tests that need another table overwrite meta_table_id afterwards.
  View Make(std::string name, std::string type = "") {
    View v;
    v.meta_table_id = table_;
    v.name = std::move(name);
    v.view_type = std::move(type);
    return v;
  }
  // Reads the raw column text, past the store's own decoding. The column name is joined into the
  // SQL because a placeholder can stand for a value but not for a name; pass column names written
  // in the test.
  std::string Stored(std::string_view column, std::string_view id) {
    return Text("SELECT " + std::string(column) + " FROM meta_views WHERE id = ?", {sql::Text(id)});
  }

  // ViewRepo has no default constructor, so this starts with a null handle until SetUp replaces
  // it.
  ViewRepo views_{nullptr};
  std::string table_;
};

TEST_F(ViewRepoTest, EmptyViewStoresCanonicalDefaults) {
  auto created = views_.Create(ctx_, Make("All"));
  ASSERT_TRUE(created.ok()) << created.status().message();
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(created->id.size(), 36u);
  EXPECT_EQ(created->view_type, "grid");
  EXPECT_EQ(created->created_at, created->updated_at);
  // A UTC time in whole seconds, such as "2000-01-01T00:00:00Z", takes 20 characters.
  EXPECT_EQ(created->created_at.size(), 20u);

  const std::string id = created->id;
  // Absent lists and maps are stored as empty JSON, not as null, which is why the read below finds
  // the five optionals set.
  EXPECT_EQ(Stored("filters", id), "{}");
  EXPECT_EQ(Stored("sorts", id), "[]");
  EXPECT_EQ(Stored("group_by", id), "[]");
  EXPECT_EQ(Stored("summaries", id), "{}");
  EXPECT_EQ(Stored("columns", id), "[]");
  EXPECT_EQ(Stored("module_config", id), "{}");
  // A view without a page size gives empty text here and nullopt through Get.
  EXPECT_EQ(Stored("page_size", id), "");

  auto got = views_.Get(ctx_, id);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(got->filters.IsEmpty());
  // Stops the test if one is absent, because the lines below dereference them.
  ASSERT_TRUE(got->sorts && got->group_by && got->summaries && got->columns && got->module_config);
  EXPECT_THAT(*got->sorts, IsEmpty());
  EXPECT_THAT(*got->group_by, IsEmpty());
  EXPECT_THAT(*got->summaries, IsEmpty());
  EXPECT_THAT(*got->columns, IsEmpty());
  EXPECT_THAT(*got->module_config, IsEmpty());
  EXPECT_EQ(got->page_size, std::nullopt);
}

TEST_F(ViewRepoTest, FullViewRoundTripsInCanonicalForm) {
  View v = Make("Open <items> & more", "kanban");
  v.position = 3;
  v.page_size = 50;
  v.filters = query::And({query::Leaf("status", query::FilterOp::kEq, "open"),
                          query::Leaf("qty", query::FilterOp::kGt, 2)});
  v.sorts = std::vector<query::SortSpec>{{"name", false}, {"qty", true}};
  v.group_by = std::vector<std::string>{"status"};
  v.summaries = std::map<std::string, std::string>{{"qty", "SUM"}, {"price", "AVG"}};
  v.columns = std::vector<ViewColumn>{{"c1", true}, {"c2", false}};
  v.module_config = std::map<std::string, std::string>{{"group_column_id", "<c1>"}};
  auto created = views_.Create(ctx_, v);
  ASSERT_TRUE(created.ok()) << created.status().message();
  const std::string id = created->id;

  EXPECT_EQ(Stored("sorts", id),
            R"([{"Column":"name","Desc":false},{"Column":"qty","Desc":true}])");
  // std::map sorts its keys, so "price" comes before "qty" although the test lists "qty" first.
  EXPECT_EQ(Stored("summaries", id), R"({"price":"AVG","qty":"SUM"})");
  EXPECT_EQ(Stored("columns", id),
            R"([{"ColumnID":"c1","Visible":true},{"ColumnID":"c2","Visible":false}])");
  // Angle brackets are escaped in the stored text. The raw literal matches the backslashes as
  // written, and the read below must turn the escapes back into "<c1>".
  EXPECT_EQ(Stored("module_config", id), R"({"group_column_id":"\u003cc1\u003e"})");
  EXPECT_EQ(Stored("group_by", id), R"(["status"])");
  // Compared with the node's own output, so this test does not fix the filter's JSON text.
  EXPECT_EQ(Stored("filters", id), v.filters.MarshalJSON());

  auto got = views_.Get(ctx_, id);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->name, "Open <items> & more");
  EXPECT_EQ(got->view_type, "kanban");
  EXPECT_EQ(got->position, 3);
  EXPECT_EQ(got->page_size, 50);
  EXPECT_EQ(got->filters.MarshalJSON(), v.filters.MarshalJSON());
  EXPECT_EQ(got->sorts, v.sorts);
  EXPECT_EQ(got->group_by, v.group_by);
  EXPECT_EQ(got->summaries, v.summaries);
  EXPECT_EQ(got->columns, v.columns);
  EXPECT_EQ(got->module_config, v.module_config);
}

// Each case plants one text in one column of an otherwise valid row, then reads the view. For
// example, "null" in sorts reads as nullopt, while "[" there fails with "get view: unmarshal
// sorts: ".
TEST_F(ViewRepoTest, StoredTextsAreReadLeniently) {
  auto created = views_.Create(ctx_, Make("Legacy"));
  ASSERT_TRUE(created.ok());
  const std::string id = created->id;
  using Check = std::function<void(const View&)>;
  // Filler for the cases that expect an error, where the check is not run.
  const Check readable = [](const View&) {};
  struct Case {
    std::string label;
    std::string column;
    std::string text;
    std::string want_error;  // empty: readable, then `check` runs
    Check check;
  } cases[] = {
      {"column default filter", "filters", "[]", "",
       [](const View& v) { EXPECT_TRUE(v.filters.IsEmpty()); }},
      {"legacy one-leaf filter", "filters", R"([{"Column":"a","Op":"eq","Value":1}])", "",
       [](const View& v) {
         // The array of one leaf becomes the root leaf itself, not a group around it.
         EXPECT_EQ(v.filters.column, "a");
         EXPECT_EQ(v.filters.op, query::FilterOp::kEq);
         // Integers come back as integers, every digit kept.
         ASSERT_TRUE(v.filters.value.is_int64());
         EXPECT_EQ(v.filters.value.get_int64(), 1);
       }},
      {"null sorts", "sorts", "null", "", [](const View& v) { EXPECT_EQ(v.sorts, std::nullopt); }},
      {"lower-case sort keys", "sorts", R"([{"column":"name","desc":true,"extra":1}])", "",
       [](const View& v) {
         ASSERT_TRUE(v.sorts.has_value());
         // Key case does not matter, and the unknown key "extra" is ignored.
         EXPECT_THAT(*v.sorts, ElementsAre(query::SortSpec{"name", true}));
       }},
      {"null group_by", "group_by", "null", "",
       [](const View& v) { EXPECT_EQ(v.group_by, std::nullopt); }},
      {"null summaries", "summaries", "null", "",
       [](const View& v) { EXPECT_EQ(v.summaries, std::nullopt); }},
      {"null columns", "columns", "null", "",
       [](const View& v) { EXPECT_EQ(v.columns, std::nullopt); }},
      {"lower-case column keys", "columns", R"([{"columnid":"c9","visible":true}])", "",
       [](const View& v) {
         ASSERT_TRUE(v.columns.has_value());
         EXPECT_THAT(*v.columns, ElementsAre(ViewColumn{"c9", true}));
       }},
      {"module_config member null", "module_config", R"({"title_column_id":null})", "",
       [](const View& v) {
         ASSERT_TRUE(v.module_config.has_value());
         // The key stays, with an empty value; at() would throw if it had been dropped.
         EXPECT_EQ(v.module_config->at("title_column_id"), "");
       }},
      {"empty filters", "filters", "", "get view: unmarshal filters: ", readable},
      {"broken sorts", "sorts", "[", "get view: unmarshal sorts: ", readable},
      {"empty group_by", "group_by", "", "get view: unmarshal group_by: ", readable},
      {"number in summaries", "summaries", R"({"qty":1})",
       "get view: unmarshal summaries: ", readable},
      {"empty columns", "columns", "", "get view: unmarshal columns: ", readable},
      {"number in module_config", "module_config", R"({"a":2})",
       "get view: unmarshal module_config: ", readable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Puts valid text back in the six JSON columns, so that what the case before planted cannot
    // decide this one.
    Exec(
        "UPDATE meta_views SET filters = '{}', sorts = '[]', group_by = '[]', summaries = '{}', "
        "columns = '[]', module_config = '{}' WHERE id = ?",
        {sql::Text(id)});
    Exec("UPDATE meta_views SET " + c.column + " = ? WHERE id = ?",
         {sql::Text(c.text), sql::Text(id)});
    auto got = views_.Get(ctx_, id);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      c.check(*got);
      continue;
    }
    ASSERT_FALSE(got.ok());
    // The start names the failing column; the rest of the message is left open.
    EXPECT_THAT(got.status().message(), StartsWith(c.want_error));
    // One unreadable row fails the whole list; it is not skipped.
    auto list = views_.ListForTable(ctx_, table_);
    ASSERT_FALSE(list.ok());
    EXPECT_THAT(list.status().message(), StartsWith("scan view: unmarshal "));
  }
}

TEST_F(ViewRepoTest, CreateRules) {
  ASSERT_TRUE(views_.Create(ctx_, Make("Same")).ok());
  auto dup = views_.Create(ctx_, Make("Same"));
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.status().Is(kErrDuplicateViewName));
  EXPECT_EQ(dup.status().message(), "a view with this name already exists for this table");

  // The same name is accepted in a second table, as uniqueness is per table.
  View elsewhere = Make("Same");
  elsewhere.meta_table_id = AddTable("ds", "public", "other");
  auto other = views_.Create(ctx_, elsewhere);
  ASSERT_TRUE(other.ok()) << other.status().message();

  // The name is free in this table, so the clash comes from the ID, which a view of the other
  // table holds. IDs must be unique across tables.
  View same_id = Make("Different");
  same_id.id = other->id;
  EXPECT_TRUE(views_.Create(ctx_, same_id).status().Is(kErrDuplicateViewName));

  // Types match by exact case, so "Grid" is refused although "grid" is valid. The row count then
  // shows that nothing was written.
  auto bad = views_.Create(ctx_, Make("Bad", "Grid"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "unsupported view type \"Grid\"");
  EXPECT_EQ(CountWhere("meta_views", "name = 'Bad'", {}), 0);
  for (std::string_view type : ValidViewTypes()) {
    // The type in the name keeps these views of one table from clashing.
    EXPECT_TRUE(views_.Create(ctx_, Make("t-" + std::string(type), std::string(type))).ok());
  }
}

TEST_F(ViewRepoTest, UpdateAndDelete) {
  auto a = views_.Create(ctx_, Make("A"));
  auto b = views_.Create(ctx_, Make("B", "calendar"));
  ASSERT_TRUE(a.ok() && b.ok());
  // Stamps hold whole seconds, so an update in the same second as the creation could leave the
  // text unchanged. An old value makes the new stamp visible.
  Exec("UPDATE meta_views SET updated_at = '2000-01-01T00:00:00Z'");

  View changed = *b;
  changed.name = "B2";
  changed.view_type = "";
  changed.is_default = true;            // never changes
  changed.meta_table_id = "elsewhere";  // never changes
  changed.page_size = 25;
  ASSERT_TRUE(views_.Update(ctx_, changed).ok());
  auto got = views_.Get(ctx_, b->id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->name, "B2");
  EXPECT_EQ(got->view_type, "") << "an update stores an empty type as it is";
  EXPECT_FALSE(got->is_default);
  EXPECT_EQ(got->meta_table_id, table_);
  EXPECT_EQ(got->page_size, 25);
  EXPECT_EQ(got->created_at, b->created_at);
  EXPECT_NE(got->updated_at, "2000-01-01T00:00:00Z");

  // The ID is still that of the second view, so taking "A" clashes with the first.
  changed.name = "A";
  EXPECT_TRUE(views_.Update(ctx_, changed).Is(kErrDuplicateViewName));
  // A free name leaves the type as the one reason for refusal.
  changed.name = "Z";
  changed.view_type = "table";
  EXPECT_EQ(views_.Update(ctx_, changed).message(), "unsupported view type \"table\"");
  View unknown = Make("X");
  unknown.id = "missing";
  EXPECT_TRUE(views_.Update(ctx_, unknown).Is(kErrViewNotFound));

  // This view is not the default, so it can be deleted. The second Delete finds no row and answers
  // as for an unknown ID.
  ASSERT_TRUE(views_.Delete(ctx_, a->id).ok());
  EXPECT_TRUE(views_.Get(ctx_, a->id).status().Is(kErrViewNotFound));
  EXPECT_TRUE(views_.Delete(ctx_, a->id).Is(kErrViewNotFound));
  EXPECT_EQ(views_.Get(ctx_, "missing").status().message(), "view not found");
}

TEST_F(ViewRepoTest, EnsureDefault) {
  auto first = views_.EnsureDefault(ctx_, table_);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->name, "Standard");
  EXPECT_EQ(first->view_type, "grid");
  EXPECT_TRUE(first->is_default);
  EXPECT_EQ(first->position, 0);
  auto second = views_.EnsureDefault(ctx_, table_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(CountWhere("meta_views", "meta_table_id = ?", {sql::Text(table_)}), 1);
  // The default is refused with the same error as an unknown ID, so the Get below is needed to
  // show that it still exists.
  EXPECT_TRUE(views_.Delete(ctx_, first->id).Is(kErrViewNotFound));
  EXPECT_TRUE(views_.Get(ctx_, first->id).ok()) << "the default view stays";

  // A default created directly (as the handbook does) is the one returned.
  const std::string wiki_table = AddTable("ds", "public", "pages");
  View wiki = Make("Handbook", "wiki");
  wiki.meta_table_id = wiki_table;
  wiki.is_default = true;
  auto created = views_.Create(ctx_, wiki);
  ASSERT_TRUE(created.ok());
  auto found = views_.EnsureDefault(ctx_, wiki_table);
  ASSERT_TRUE(found.ok());
  // Neither the name "Handbook" nor the type "wiki" hinders the lookup, which goes by the flag.
  EXPECT_EQ(found->id, created->id);

  // "Standard" already taken by an ordinary view.
  const std::string taken = AddTable("ds", "public", "taken");
  View plain = Make("Standard");
  plain.meta_table_id = taken;
  // This view blocks "Standard" for the default of the same table, so the next free name is
  // "Standard 2".
  ASSERT_TRUE(views_.Create(ctx_, plain).ok());
  auto made = views_.EnsureDefault(ctx_, taken);
  ASSERT_TRUE(made.ok()) << made.status().message();
  EXPECT_TRUE(made->is_default);
  EXPECT_EQ(made->name, "Standard 2");
  // Found again by its flag, not by name: no second default appears.
  auto again = views_.EnsureDefault(ctx_, taken);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->id, made->id);
  auto listed = views_.ListForTable(ctx_, taken);
  ASSERT_TRUE(listed.ok());
  // The ordinary "Standard" and the one default; a lookup by name would have gone wrong here.
  EXPECT_EQ(listed->size(), 2u);
}

TEST_F(ViewRepoTest, RacingEnsureDefaultGivesOneView) {
  // Thread timing varies, so the race is run five times. Each round needs a new table, because
  // EnsureDefault writes nothing once a default exists.
  for (int round = 0; round < 5; ++round) {
    const std::string t = AddTable("ds", "public", "race" + std::to_string(round));
    // Both start as errors, so the checks after the joins cannot pass unless the threads assigned
    // a good result.
    Result<View> r1 = Status::Error("unset"), r2 = Status::Error("unset");
    // A second store on the same handle shows that the agreement does not rest on state inside one
    // ViewRepo object.
    ViewRepo other = ViewRepo(db_);
    // Each thread writes its own result and the main thread reads them after both joins, so they
    // need no lock.
    std::thread a([&] { r1 = views_.EnsureDefault(ctx_, t); });
    std::thread b([&] { r2 = other.EnsureDefault(ctx_, t); });
    a.join();
    b.join();
    ASSERT_TRUE(r1.ok()) << r1.status().message();
    ASSERT_TRUE(r2.ok()) << r2.status().message();
    EXPECT_EQ(r1->id, r2->id);
    EXPECT_EQ(CountWhere("meta_views", "meta_table_id = ?", {sql::Text(t)}), 1);
  }
}

TEST_F(ViewRepoTest, ListOrderedByPositionThenCreation) {
  EXPECT_THAT(*views_.ListForTable(ctx_, table_), IsEmpty());
  // Inserted first but at position 1, so it must come after the two views at the default position
  // 0.
  View late = Make("late");
  late.position = 1;
  ASSERT_TRUE(views_.Create(ctx_, late).ok());
  auto b = views_.Create(ctx_, Make("b"));
  auto a = views_.Create(ctx_, Make("a"));
  ASSERT_TRUE(a.ok() && b.ok());
  // Sets the times apart, since views made within one second would tie. "b" is inserted before "a"
  // but dated a day later, so insertion order would give the wrong list.
  Exec("UPDATE meta_views SET created_at = '2026-01-02T00:00:00Z' WHERE id = ?",
       {sql::Text(b->id)});
  Exec("UPDATE meta_views SET created_at = '2026-01-01T00:00:00Z' WHERE id = ?",
       {sql::Text(a->id)});
  auto list = views_.ListForTable(ctx_, table_);
  ASSERT_TRUE(list.ok()) << list.status().message();
  std::vector<std::string> names;
  for (const View& v : *list) names.push_back(v.name);
  EXPECT_THAT(names, ElementsAre("a", "b", "late"));
}

}  // namespace
}  // namespace oxvane::metastore
