// The saved-view endpoints over an SQLite user table: every view type round
// trip, the checks of each setting, partial updates and the default view.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include "lib/base/random.h"
#include "testing/table_fixture.h"
#include "testing/temp_dir.h"
#include "viewmodule/registry.h"

namespace oxvane::handlers::table_testing {
namespace {

// Gives each test a table with a text column "title", a number column "n" and a formula column
// "f". The formula exists as metadata but is not a stored column, so the tests can show which
// settings accept it: summaries do, while sorts, filters and group_by refuse it as unknown.
class ViewHandlerTest : public UserDbTableTest {
 protected:
  void SetUp() override {
    UserDbTableTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this test the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    table_ = Create(Name("t"), {Spec("title", "text"), Spec("n", "number")});
    cols_ = ColumnsOf(table_.id);
    metastore::MetaColumn f;
    f.id = NewUUID();
    f.meta_table_id = table_.id;
    f.column_name = "f";
    f.db_data_type = "virtual";
    f.ui_type = schema::UIType::kText;
    f.field_kind = metastore::FieldKind::kFormula;
    OX_ASSERT_OK(meta_->CreateComputedColumn(ctx_, f));
    // Added by hand because cols_ was filled before the formula column existed.
    cols_["f"] = f;
  }
  // Bound to table_; a test that creates a view in another table builds the request itself.
  Answer CreateView(const std::string& body) {
    return V(&ViewHandler::Create, "POST", {{"tableId", table_.id}}, body);
  }
  Answer Patch(const std::string& id, const std::string& body) {
    return V(&ViewHandler::Update, "PATCH", {{"viewId", id}}, body);
  }

  metastore::MetaTable table_;
  // Keyed by column name, because ids are generated and the tests need them in bodies and expected
  // texts. Looking up a misspelt name with [] adds an empty column instead of failing.
  std::map<std::string, metastore::MetaColumn> cols_;
};

// A registry that is present but knows no module. That is not the same as a null registry: with
// this one a kanban view keeps its module settings as given, with null they are dropped.
class KanbanlessRegistry : public tables::ViewModuleRegistry {
 public:
  const tables::ViewModule* Lookup(std::string_view) const override { return nullptr; }
};

TEST_P(ViewHandlerTest, EveryViewTypeRoundTrips) {
  // Declared before the handler that points to it and alive until the test ends, so the pointer
  // stays valid through the loop.
  KanbanlessRegistry registry;
  MakeViewHandler(&registry);
  // Starts with a comma and ends with the closing brace, because the loop puts the name and view
  // type in front of it.
  const std::string body_tail =
      R"(,"position":3,"filters":{"and":[{"col":"title","op":"like","val":"a%"}]},)"
      R"("sorts":[{"col":"n","desc":true}],"group_by":["title"],"page_size":25,)"
      R"("summaries":{"n":"SUM","f":"COUNT"},)"
      R"("columns":[{"column_id":")" +
      cols_["n"].id + R"(","visible":false}],"module_config":{"k":"v"}})";
  // The type doubles as the view's name, which keeps the names distinct within the one table.
  for (const char* type : {"grid", "cms", "kanban", "documents", "calendar", "wiki", "gantt"}) {
    SCOPED_TRACE(type);
    Answer a = CreateView(std::string(R"({"name":")") + type + R"(","view_type":")" + type + "\"" +
                          body_tail);
    ASSERT_EQ(a.status, 201) << a.raw;
    const json::Object& o = a.body.get_object();
    EXPECT_EQ(o.at("view_type"), type);
    EXPECT_EQ(o.at("is_default"), false);
    EXPECT_EQ(o.at("position"), 3);
    EXPECT_EQ(o.at("page_size"), 25);
    EXPECT_EQ(json::Write(o.at("filters")), R"({"and":[{"col":"title","op":"like","val":"a%"}]})");
    EXPECT_EQ(json::Write(o.at("sorts")), R"([{"col":"n","desc":true}])");
    EXPECT_EQ(json::Write(o.at("group_by")), R"(["title"])");
    // The body gave "n" before "f"; the answer has them in key order because summaries are held in
    // a std::map.
    EXPECT_EQ(json::Write(o.at("summaries")), R"({"f":"COUNT","n":"SUM"})");
    EXPECT_EQ(json::Write(o.at("columns")),
              R"([{"column_id":")" + cols_["n"].id + R"(","visible":false}])");
    // A grid keeps no module settings; a type without module keeps them as given.
    EXPECT_EQ(json::Write(o.at("module_config")),
              std::string(type) == "grid" ? "{}" : R"({"k":"v"})");
    // Read back through the listing, unchanged.
    Answer list = V(&ViewHandler::List, "GET", {{"tableId", table_.id}});
    // Without this flag a listing that lacks the new view would pass, since the comparison inside
    // the loop would never run.
    bool found = false;
    for (const json::Value& v : list.List("views")) {
      if (v.get_object().at("id") == o.at("id")) {
        EXPECT_EQ(v, a.body);
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }

  // Without a registry no type keeps settings; an untyped view is a grid.
  MakeViewHandler(nullptr);
  Answer bare = CreateView(R"({"name":"bare","view_type":"kanban","module_config":{"k":"v"}})");
  ASSERT_EQ(bare.status, 201) << bare.raw;
  EXPECT_EQ(json::Write(bare.body.get_object().at("module_config")), "{}");
  Answer untyped = CreateView(R"({"name":"untyped"})");
  ASSERT_EQ(untyped.status, 201);
  EXPECT_EQ(untyped.Text("view_type"), "grid");
  // An unset page size answers null, whereas unset sorts and filters answer as an empty list and
  // an empty object.
  EXPECT_EQ(untyped.body.get_object().at("page_size"), nullptr);
  EXPECT_EQ(json::Write(untyped.body.get_object().at("sorts")), "[]");
  EXPECT_EQ(json::Write(untyped.body.get_object().at("filters")), "{}");
}

TEST_P(ViewHandlerTest, CreateRefusals) {
  // Takes the name that the last case below tries to use again.
  ASSERT_EQ(CreateView(R"({"name":"taken"})").status, 201);
  struct Case {
    std::string body;
    int status;
    // An empty message means only the status and code are compared, which is how the body-reading
    // errors are listed.
    std::string code, message;
  };
  // Several cases sit just outside a limit. "f" exists but is a formula, so it is reported as an
  // unknown column. "sum" fails although "SUM" is accepted, so function names are case-sensitive.
  // The nested filter has six "and" levels against a limit of five.
  const Case cases[] = {
      {R"({"name":"x","page_size":"ten"})", 400, "invalid_body", ""},
      {R"({"name":"x","sorts":{"col":"n"}})", 400, "invalid_body", ""},
      {R"({"name":"x","filters":7})", 400, "invalid_body", ""},
      {"[1]", 400, "invalid_body", ""},
      {R"({"name":""})", 400, "invalid_name", "name is required"},
      {R"({"view_type":"grid"})", 400, "invalid_name", "name is required"},
      {R"({"name":"x","page_size":0})", 400, "invalid_field", "page_size must be at least 1"},
      {R"({"name":"x","position":-1})", 400, "invalid_field", "position must not be negative"},
      {R"({"name":"x","sorts":[{"col":"f"}]})", 400, "invalid_view", "unknown sort column: \"f\""},
      {R"({"name":"x","group_by":["f"]})", 400, "invalid_view", "unknown group_by column: \"f\""},
      {R"({"name":"x","filters":{"col":"f","op":"eq"}})", 400, "invalid_view",
       "unknown filter column: \"f\""},
      {R"({"name":"x","filters":{"or":[{"col":"n","op":"eq"},{"col":"n","op":"Between"}]}})", 400,
       "invalid_view", "unsupported filter operator: \"Between\""},
      {R"({"name":"x","summaries":{"n":"sum"}})", 400, "invalid_view",
       "unsupported aggregate function: \"sum\""},
      {R"({"name":"x","columns":[{"column_id":"nope","visible":true}]})", 400, "invalid_view",
       "unknown column id: \"nope\""},
      {R"({"name":"x","filters":{"and":[{"and":[{"and":[{"and":[{"and":[{"and":[{"col":"n","op":"eq","val":1}]}]}]}]}]}]}})",
       400, "invalid_view", "filter nesting exceeds maximum depth of 5"},
      {R"({"name":"x","view_type":"table"})", 400, "create_view_failed",
       "unsupported view type \"table\""},
      {R"({"name":"taken"})", 409, "duplicate_name",
       "a view with this name already exists for this table"},
  };
  // Taken after "taken" is stored, so an equal count at the end shows that none of the refused
  // bodies left a row behind.
  const int64_t before = Count("meta_views");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = CreateView(c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.ErrorCode(), c.code) << a.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(a.ErrorMessage(), c.message);
    }
  }
  EXPECT_EQ(Count("meta_views"), before);
  // Five levels deep is allowed.
  EXPECT_EQ(
      CreateView(
          R"({"name":"deep","filters":{"and":[{"and":[{"and":[{"and":[{"and":[{"col":"n","op":"eq","val":1}]}]}]}]}]}})")
          .status,
      201);
}

// The steps work on one view and build on each other, so their order matters: the name set first
// is the one checked after the refusals, and the later steps rely on the group_by given at
// creation.
TEST_P(ViewHandlerTest, PartialUpdates) {
  Answer made = CreateView(
      R"({"name":"v","view_type":"kanban","sorts":[{"col":"n"}],"page_size":10,"group_by":["title"]})");
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string id = made.Text("id");
  // A second view in the same table, there for the rename in the cases below to clash with.
  ASSERT_EQ(CreateView(R"({"name":"other"})").status, 201);

  // The null sorts and the missing page_size both keep their stored values: the sort on "n" and
  // the page size 10.
  Answer kept = Patch(id, R"({"sorts":null,"name":"renamed","position":4})");
  ASSERT_EQ(kept.status, 200) << kept.raw;
  EXPECT_EQ(kept.Text("name"), "renamed");
  EXPECT_EQ(kept.body.get_object().at("position"), 4);
  EXPECT_EQ(json::Write(kept.body.get_object().at("sorts")), R"([{"col":"n","desc":false}])");
  EXPECT_EQ(kept.body.get_object().at("page_size"), 10);
  EXPECT_EQ(kept.Text("view_type"), "kanban");

  // Null means something else for page_size than for sorts: here it removes the stored 10, while
  // clearing the sorts takes an empty list. The group_by is not mentioned and stays.
  Answer cleared = Patch(id, R"({"sorts":[],"page_size":null,"view_type":"calendar"})");
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  EXPECT_EQ(json::Write(cleared.body.get_object().at("sorts")), "[]");
  EXPECT_EQ(cleared.body.get_object().at("page_size"), nullptr);
  EXPECT_EQ(json::Write(cleared.body.get_object().at("group_by")), R"(["title"])");
  EXPECT_EQ(cleared.Text("view_type"), "calendar");

  struct Case {
    std::string body;
    int status;
    std::string code, message;
  };
  // A page size of the wrong type answers invalid_page_size here, where a create answers
  // invalid_body. The unsupported type also has its own code, invalid_view_type instead of
  // create_view_failed.
  const Case cases[] = {
      {R"({"page_size":"x"})", 400, "invalid_page_size", ""},
      {R"({"page_size":0})", 400, "invalid_field", "page_size must be at least 1"},
      {R"({"position":-2})", 400, "invalid_field", "position must not be negative"},
      {R"({"name":""})", 400, "invalid_name", "name must not be empty"},
      {R"({"view_type":"table"})", 400, "invalid_view_type", "unsupported view type \"table\""},
      {R"({"name":"other"})", 409, "duplicate_name",
       "a view with this name already exists for this table"},
      {R"({"group_by":["f"]})", 400, "invalid_view", "unknown group_by column: \"f\""},
      {R"({"name":7})", 400, "invalid_body", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Patch(id, c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.ErrorCode(), c.code) << a.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(a.ErrorMessage(), c.message);
    }
  }
  // Read from the store itself, to show that the refused bodies, the clashing rename among them,
  // changed nothing.
  EXPECT_EQ(metastore::Must(views_->Get(ctx_, id)).name, "renamed");
  ExpectError(Patch("missing", "{}"), 404, "not_found", "view not found", false);

  // A stored reference to a column that has since gone is dropped by the next
  // update, which stores the view without it; a body that names the column
  // itself is still refused.
  Answer on_title = Patch(id, R"({"sorts":[{"col":"title"},{"col":"n"}]})");
  ASSERT_EQ(on_title.status, 200) << on_title.raw;
  // Deletes the column's metadata directly, so the stored view still names "title" in both its
  // sorts and its group_by.
  Exec("DELETE FROM meta_columns WHERE id = ?", {sql::Text(cols_["title"].id)});
  ExpectError(Patch(id, R"({"sorts":[{"col":"title"}]})"), 400, "invalid_view",
              "unknown sort column: \"title\"", false);
  // Sends only a name, yet the save also cleans the view: sorts on "title" and "n" shrink to "n",
  // and group_by goes from "title" to empty.
  Answer again = Patch(id, R"({"name":"again"})");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(json::Write(again.body.get_object().at("sorts")), R"([{"col":"n","desc":false}])");
  EXPECT_EQ(json::Write(again.body.get_object().at("group_by")), "[]");
  // The answer alone would not prove the clean save, so the stored view is compared as well.
  metastore::View stored = metastore::Must(views_->Get(ctx_, id));
  EXPECT_EQ(stored.sorts, (std::vector<query::SortSpec>{{"n", false}}));
  EXPECT_EQ(stored.group_by, std::vector<std::string>{});
}

TEST_P(ViewHandlerTest, DefaultViewIsMadeOnceAndKept) {
  Answer first = V(&ViewHandler::List, "GET", {{"tableId", table_.id}});
  ASSERT_EQ(first.status, 200) << first.raw;
  ASSERT_EQ(first.List("views").size(), 1u);
  const json::Object& standard = first.List("views")[0].get_object();
  EXPECT_EQ(standard.at("name"), "Standard");
  EXPECT_EQ(standard.at("is_default"), true);
  EXPECT_EQ(standard.at("view_type"), "grid");
  // A second listing writes nothing.
  Answer second = V(&ViewHandler::List, "GET", {{"tableId", table_.id}});
  // Compares the raw text, ids included, so a default view made anew by the second listing would
  // show up here.
  EXPECT_EQ(second.raw, first.raw);
  const std::string default_id(standard.at("id").get_string());
  ExpectError(V(&ViewHandler::Delete, "DELETE", {{"viewId", default_id}}), 409, "default_view",
              "the default view cannot be deleted", false);
  // Renaming the default is allowed, and an ordinary view may then take the
  // name "Standard" without disturbing the listing.
  ASSERT_EQ(Patch(default_id, R"({"name":"Main"})").status, 200);
  Answer plain = CreateView(R"({"name":"Standard"})");
  ASSERT_EQ(plain.status, 201);
  Answer listed = V(&ViewHandler::List, "GET", {{"tableId", table_.id}});
  ASSERT_EQ(listed.status, 200) << listed.raw;
  // The renamed default and the ordinary "Standard" make two. A third would mean the default is
  // recognised by its name and not by its flag.
  EXPECT_EQ(listed.List("views").size(), 2u);
  ASSERT_EQ(V(&ViewHandler::Delete, "DELETE", {{"viewId", plain.Text("id")}}).status, 204);
  // The same id again: once the view is deleted, a repeated delete answers 404 and not 204.
  ExpectError(V(&ViewHandler::Delete, "DELETE", {{"viewId", plain.Text("id")}}), 404, "not_found",
              "view not found", false);
  ExpectError(V(&ViewHandler::List, "GET", {{"tableId", "missing"}}), 404, "not_found",
              "table not found", false);

  // A table whose only "Standard" is an ordinary view gets a default all the same.
  metastore::MetaTable other = Create(Name("o"), {});
  // Must run before the first listing of this table, so that the name "Standard" is already taken
  // when the default view is made and it has to become "Standard 2".
  ASSERT_EQ(
      V(&ViewHandler::Create, "POST", {{"tableId", other.id}}, R"({"name":"Standard"})").status,
      201);
  Answer fresh = V(&ViewHandler::List, "GET", {{"tableId", other.id}});
  ASSERT_EQ(fresh.status, 200) << fresh.raw;
  ASSERT_EQ(fresh.List("views").size(), 2u);
  // Counted because the name check inside the loop is skipped when no view is marked as default.
  int defaults = 0;
  for (const json::Value& v : fresh.List("views")) {
    if (v.get_object().at("is_default") == true) {
      ++defaults;
      EXPECT_EQ(v.get_object().at("name"), "Standard 2");
    }
  }
  EXPECT_EQ(defaults, 1);
}

// A kanban module whose settings name a grouping column (a stored one), an
// optional card list and a select.
TEST_P(ViewHandlerTest, ModuleSettingsAreCheckedByTheViewModule) {
  testing::TempDir modules;
  std::filesystem::create_directories(modules.File("kanban"));
  // The temporary stream is destroyed at the end of this statement, which closes the file, so the
  // manifest is complete on disk before Load reads it.
  std::ofstream(modules.File("kanban/manifest.json"))
      << R"({"id":"kb","view_type":"kanban","pagination":"none",)"
         R"("frontend":{"entry":"k.js","view_tag":"x-kb"},"definition_schema":[)"
         R"({"key":"group","type":"column_ref","required":true,"allowed_field_kinds":["physical"]},)"
         R"({"key":"cards","type":"column_refs"},)"
         R"({"key":"size","type":"select","options":["s","m"]}]})";
  Result<std::unique_ptr<viewmodule::Registry>> registry =
      viewmodule::Load(Context::Background(), modules.path());
  ASSERT_TRUE(registry.ok()) << registry.status().message();
  // The handler gets a plain pointer; the registry stays owned by the local result, which lives
  // until the test ends.
  MakeViewHandler(registry->get());
  const std::string title = cols_["title"].id, n = cols_["n"].id, f = cols_["f"].id;
  struct Case {
    std::string config;
    std::string message;  // "" is stored
  };
  // The third case has two unknown keys, "b" and "a", and the message names "a", the first in key
  // order, even though its value is empty. In the last case "S" is refused because the options are
  // matched by case.
  const Case cases[] = {
      {"{}", "module_config.group is required"},
      {R"({"group":")" + f + R"("})",
       "module_config.group must reference a column of an allowed field kind (got \"formula\")"},
      {R"({"group":")" + title + R"(","b":"1","a":""})", "unknown module_config key: \"a\""},
      {R"({"group":")" + title + R"(","size":"S"})", "module_config.size must be one of [s m]"},
  };
  for (const Case& c : cases) {
    // Each case uses the name "k", and so does the create after the loop; that one succeeds only
    // if none of these was stored.
    Answer a = CreateView(R"({"name":"k","view_type":"kanban","module_config":)" + c.config + "}");
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.ErrorCode(), "invalid_view") << a.raw;
    EXPECT_EQ(a.ErrorMessage(), c.message) << c.config;
  }
  // The card list is n's id with a leading space, a blank entry and the same id again. It is
  // stored trimmed, without the blank and without the repeat, as the single id; the empty "size"
  // is left out altogether.
  Answer made = CreateView(R"({"name":"k","view_type":"kanban","module_config":{"group":")" +
                           title + R"(","cards":" )" + n + ", ," + n + R"(","size":""}})");
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string id = made.Text("id");
  EXPECT_EQ(json::Write(made.body.get_object().at("module_config")),
            R"({"cards":")" + n + R"(","group":")" + title + R"("})");
  // An update is checked whole, the stored settings included.
  Answer bad = Patch(id, R"({"module_config":{"group":")" + f + R"("}})");
  EXPECT_EQ(bad.status, 400) << bad.raw;
  // The stored settings go through the module's check once more and must come out as they were,
  // since the body gives only a name.
  Answer renamed = Patch(id, R"({"name":"k2"})");
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(json::Write(renamed.body.get_object().at("module_config")),
            R"({"cards":")" + n + R"(","group":")" + title + R"("})");
}

// TEST_P only defines the tests; this line runs them, once each, with the SQLite backend.
INSTANTIATE_TEST_SUITE_P(SQLite, ViewHandlerTest, ::testing::Values(Backend::kSQLite), BackendName);

}  // namespace
}  // namespace oxvane::handlers::table_testing
