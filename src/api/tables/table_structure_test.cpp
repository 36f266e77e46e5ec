// Table creation and column-by-column shaping through the table endpoints,
// against SQLite, PostgreSQL and MariaDB.

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/tables/table_test_fixture.h"

namespace oxvane::handlers::table_testing {
namespace {

using ::testing::HasSubstr;

// Filters by action alone, not by table or user. A caller that checks the size of the result
// therefore relies on knowing how often the test has performed that action up to that point.
std::vector<metastore::AuditLogEntryView> Audit(metastore::AuditLogRepo& repo, const Context& ctx,
                                                std::string_view action) {
  metastore::AuditLogFilter f;
  f.action = std::string(action);
  return metastore::Must(repo.List(ctx, f, 100, 0));
}

// Each test body runs once per backend, on the data source that the base SetUp registers anew. The
// subclass gives the suite a name of its own, which the instantiation at the end of the file
// refers to.
class TableStructureTest : public UserDbTableTest {};

TEST_P(TableStructureTest, CreatedTableIsShapedColumnByColumn) {
  const std::string items = Name("items");
  // Four columns are requested and five are expected below: the table gets a primary key named id
  // that the request never mentions, and pk_origin records that it was made here.
  metastore::MetaTable t = Create(items, {Spec("title", "text"), Spec("done", "boolean"),
                                          Spec("notes", "long_text"), Spec("qty", "number")});
  EXPECT_EQ(t.pk_origin, "created_by_tool");
  auto cols = ColumnsOf(t.id);
  // The size is checked before the lookups by name because operator[] on the map inserts an empty
  // column for a missing name. Such a lookup would not crash but compare against blank fields.
  ASSERT_EQ(cols.size(), 5u);
  EXPECT_TRUE(cols["id"].is_primary_key);
  // The key column keeps the UI type its native type reads back as.
  if (GetParam() == Backend::kPostgres) {
    EXPECT_EQ(cols["id"].ui_type, "uuid");
  }
  // The requested UI types, whatever the native types read back as.
  EXPECT_EQ(cols["title"].ui_type, "text");
  EXPECT_EQ(cols["done"].ui_type, "boolean");
  EXPECT_EQ(cols["notes"].ui_type, "long_text");
  EXPECT_EQ(cols["qty"].ui_type, "number");
  auto created = Audit(*audit_, ctx_, "create_table");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].target, schema_ + "." + items);
  EXPECT_THAT(created[0].details, HasSubstr("CREATE TABLE"));
  EXPECT_EQ(created[0].user_id, admin_.id);

  // A new column keeps the UI type asked for (uuid reads back as text on
  // MariaDB, boolean as number on SQLite).
  for (const auto& [name, ui] :
       {std::pair{"ref", "uuid"}, std::pair{"flag", "boolean"}, std::pair{"price", "decimal"}}) {
    // The empty column id makes T leave columnId out of the route parameters; the column to add is
    // described by the body alone.
    Answer a = T(&TableHandler::AddColumn, "POST", t.id, "",
                 json::Write(json::Object{{"name", name}, {"ui_type", ui}}));
    ASSERT_EQ(a.status, 201) << a.raw;
    // Compares the whole parsed body, so the answer may hold these two keys and nothing else.
    EXPECT_EQ(a.body, (json::Value(json::Object{{"column_name", name}, {"ui_type", ui}})));
    EXPECT_EQ(ColumnsOf(t.id)[name].ui_type, ui) << name;
  }
  auto added = Audit(*audit_, ctx_, "add_column");
  // The count is asserted before the targets go into a set, since a set would hide a repeated
  // entry. Comparing sets keeps the check independent of the order in which the log lists its
  // entries.
  ASSERT_EQ(added.size(), 3u);
  std::set<std::string> targets;
  for (const auto& e : added) {
    targets.insert(e.target);
    EXPECT_THAT(e.details, HasSubstr("ADD COLUMN"));
  }
  EXPECT_EQ(targets,
            (std::set<std::string>{schema_ + "." + items + ".price", schema_ + "." + items + ".ref",
                                   schema_ + "." + items + ".flag"}));

  // Display name, format, UI type, order and display column.
  cols = ColumnsOf(t.id);
  // The ids come from the snapshot taken after the three additions, so it covers all eight
  // columns. It is keyed by column name, which a new display name leaves alone, so cols["title"]
  // stays usable further down.
  Answer renamed = T(&TableHandler::SetColumnDisplayName, "PUT", t.id, cols["title"].id,
                     R"({"display_name":"Titel"})");
  ASSERT_EQ(renamed.status, 204) << renamed.raw;
  Answer format = T(
      &TableHandler::SetColumnFormat, "PUT", t.id, cols["qty"].id,
      R"({"display_format":"number_format","format_config":{"thousands_separator":false,"style":"currency","junk":1}})");
  ASSERT_EQ(format.status, 204) << format.raw;
  // The request gave style and thousands_separator plus an unknown key. The stored text has
  // decimals 2 and currency EUR filled in and junk dropped. It is compared as a string, so the key
  // order counts too.
  EXPECT_EQ(ColumnsOf(t.id)["qty"].format_config,
            R"({"style":"currency","decimals":2,"currency":"EUR","thousands_separator":false})");
  Answer ui =
      T(&TableHandler::SetColumnUIType, "PUT", t.id, cols["notes"].id, R"({"ui_type":"decimal"})");
  ASSERT_EQ(ui.status, 204) << ui.raw;
  std::vector<std::string> order;
  // Names every column once, the five from creation and the three added later, in an order that
  // differs from the one they were made in. An ordering request without effect would thus show up
  // in the answer below.
  for (const char* n : {"qty", "title", "id", "done", "notes", "ref", "flag", "price"}) {
    order.push_back(cols[n].id);
  }
  json::Array ids;
  for (const auto& id : order) ids.emplace_back(id);
  ASSERT_EQ(T(&TableHandler::SetColumnOrder, "PUT", t.id, "",
              json::Write(json::Object{{"column_ids", ids}}))
                .status,
            204);
  ASSERT_EQ(T(&TableHandler::SetDisplayColumn, "PUT", t.id, "",
              json::Write(json::Object{{"column_id", cols["title"].id}}))
                .status,
            204);

  Answer got = T(&TableHandler::Get, "GET", t.id);
  ASSERT_EQ(got.status, 200) << got.raw;
  // Keys in their declared order, a column's definition keys left out.
  EXPECT_TRUE(got.raw.starts_with(R"({"id":")" + t.id + R"(","data_source_id":")")) << got.raw;
  // The brace right after effective_name pins it as the last key of a column answer. The comma
  // follows because title is second of eight columns; moving it to the end of the order would
  // break this match.
  EXPECT_NE(got.raw.find(R"("effective_name":"Titel"},)"), std::string::npos) << got.raw;
  // A format's configuration keeps its fixed key order in the answer.
  EXPECT_NE(
      got.raw.find(
          R"("format_config":{"style":"currency","decimals":2,"currency":"EUR","thousands_separator":false},)"),
      std::string::npos)
      << got.raw;
  EXPECT_TRUE(got.raw.ends_with(R"(],"effective_permission":"write"})"
                                "\n"))
      << got.raw;
  // The value mirrors the permission that Call attaches to the request, which is write unless a
  // caller passes another one.
  EXPECT_EQ(got.Text("effective_permission"), "write");
  EXPECT_EQ(got.Text("pk_origin"), "created_by_tool");
  // Must stop the test on a mismatch, because the loop indexes the answer's list by positions of
  // order.
  ASSERT_EQ(got.List("columns").size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(got.List("columns")[i].get_object().at("id").get_string(), order[i]) << i;
  }
  // ColumnAnswer matches on the name key, so the column is still found as title although it is now
  // displayed as Titel.
  json::Object title = ColumnAnswer(got, "title");
  EXPECT_EQ(title.at("display_name"), "Titel");
  EXPECT_EQ(title.at("effective_name"), "Titel");
  EXPECT_EQ(title.at("is_display_column"), true);
  EXPECT_EQ(title.at("display_format"), "plain");
  EXPECT_EQ(title.at("format_config"), json::Object());
  EXPECT_FALSE(title.contains("expression"));
  json::Object notes = ColumnAnswer(got, "notes");
  EXPECT_EQ(notes.at("ui_type"), "decimal");
  // No format was ever set for notes; changing its UI type from long_text to decimal is what
  // yields number_format with this configuration. The comparison is between parsed values, so key
  // order plays no part here.
  EXPECT_EQ(notes.at("display_format"), "number_format");
  EXPECT_EQ(notes.at("format_config"),
            json::Parse(R"({"style":"plain","decimals":2,"thousands_separator":true})").value());
  EXPECT_EQ(ColumnAnswer(got, "qty").at("format_config").get_object().at("currency"), "EUR");

  // The effective name is taken: neither the display name nor a column name
  // may be added again.
  for (const char* taken : {"Titel", "title", "qty"}) {
    Answer dup = T(&TableHandler::AddColumn, "POST", t.id, "",
                   json::Write(json::Object{{"name", taken}, {"ui_type", "text"}}));
    ExpectError(dup, 400, "invalid_field",
                std::string("a column named \"") + taken + "\" already exists in this table",
                false);
  }

  // Distinct values and the live DDL.
  OX_ASSERT_OK(user_->ExecScript(ctx_, fmt::format("INSERT INTO {0} (id, title) VALUES "
                                                   "('00000000-0000-0000-0000-000000000001', 'b'), "
                                                   "('00000000-0000-0000-0000-000000000002', 'a'), "
                                                   "('00000000-0000-0000-0000-000000000003', 'b'), "
                                                   "('00000000-0000-0000-0000-000000000004', NULL)",
                                                   Q(items))));
  Answer distinct = T(&TableHandler::DistinctColumnValues, "GET", t.id, cols["title"].id);
  ASSERT_EQ(distinct.status, 200) << distinct.raw;
  // The four rows hold b, a, b and NULL. The answer lists a and b: repeats are merged, the values
  // are sorted and NULL is left out.
  EXPECT_EQ(distinct.raw, R"({"values":["a","b"],"truncated":false})"
                          "\n");
  ExpectError(T(&TableHandler::DistinctColumnValues, "GET", t.id, cols["qty"].id), 400,
              "invalid_field", "distinct values only apply to physical text columns", false);
  Answer ddl = T(&TableHandler::GetSchema, "GET", t.id);
  ASSERT_EQ(ddl.status, 200) << ddl.raw;
  EXPECT_THAT(ddl.Text("ddl"), HasSubstr("CREATE TABLE"));
  EXPECT_THAT(ddl.Text("ddl"), HasSubstr(items));
  // The price column was added after creation, so finding it shows that the DDL reflects the
  // table's present shape and not the first CREATE TABLE statement.
  EXPECT_THAT(ddl.Text("ddl"), HasSubstr("price"));

  // Settings survive a manual synchronisation.
  ASSERT_EQ(SyncNow(ds_id_).status, 200);
  auto synced = ColumnsOf(t.id);
  EXPECT_EQ(synced["title"].display_name, "Titel");
  EXPECT_TRUE(synced["title"].is_display_column);
  // The telling case is MariaDB, where this column's native type reads back as text: uuid remains
  // only if synchronising leaves the stored UI type alone.
  EXPECT_EQ(synced["ref"].ui_type, "uuid");

  // Dropping a physical column: DDL, audit entry, metadata gone.
  Answer drop = T(&TableHandler::DropColumn, "DELETE", t.id, synced["flag"].id);
  ASSERT_EQ(drop.status, 204) << drop.raw;
  // Uses count because operator[] would create the missing entry and could not show that it is
  // absent.
  EXPECT_FALSE(ColumnsOf(t.id).count("flag"));
  auto dropped = Audit(*audit_, ctx_, "drop_column");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].target, schema_ + "." + items + ".flag");
  EXPECT_THAT(dropped[0].details, HasSubstr("DROP COLUMN"));
  ExpectError(T(&TableHandler::DropColumn, "DELETE", t.id, synced["id"].id), 409, "cannot_drop_pk",
              "the primary key column cannot be dropped", false);
}

TEST_P(TableStructureTest, ForeignKeyColumnIsAddedAndDropped) {
  const std::string owners = Name("owners"), items = Name("items");
  metastore::MetaTable o = Create(owners, {Spec("label", "text")});
  metastore::MetaTable t = Create(items, {Spec("title", "text")});
  const std::string owner_pk = ColumnsOf(o.id)["id"].id;
  // Remembered so that the override below can be undone once the foreign key has been checked.
  const std::string key_ui = ColumnsOf(o.id)["id"].ui_type;
  // The foreign key takes the key's UI type even where its own native type
  // would read back as another one.
  OX_ASSERT_OK(meta_->SetColumnUIType(ctx_, owner_pk, "number"));

  Answer fk = T(&TableHandler::AddForeignKeyColumn, "POST", t.id, "",
                json::Write(json::Object{
                    {"name", "owner"}, {"target_table_id", o.id}, {"target_column_id", owner_pk}}));
  ASSERT_EQ(fk.status, 201) << fk.raw;
  EXPECT_EQ(fk.Text("name"), "owner");
  EXPECT_EQ(fk.Text("ui_type"), "number");
  EXPECT_EQ(fk.body.get_object().at("is_foreign_key"), true);
  EXPECT_EQ(fk.Text("fk_target_table_id"), o.id);
  // The request names the target column by its metadata id, while the answer gives its column
  // name.
  EXPECT_EQ(fk.Text("fk_target_column"), "id");
  EXPECT_FALSE(fk.body.get_object().contains("lookup_fk_column_id"));
  auto stored = ColumnsOf(t.id)["owner"];
  EXPECT_EQ(stored.fk_origin, "app_managed");
  EXPECT_EQ(stored.ui_type, "number");
  OX_ASSERT_OK(meta_->SetColumnUIType(ctx_, owner_pk, key_ui));

  // Pointing at the table's own key works too.
  const std::string own_pk = ColumnsOf(t.id)["id"].id;
  Answer self =
      T(&TableHandler::AddForeignKeyColumn, "POST", t.id, "",
        json::Write(json::Object{
            {"name", "parent"}, {"target_table_id", t.id}, {"target_column_id", own_pk}}));
  ASSERT_EQ(self.status, 201) << self.raw;

  // The database holds no constraint; a synchronisation keeps the key.
  ASSERT_EQ(SyncNow(ds_id_).status, 200);
  EXPECT_TRUE(ColumnsOf(t.id)["owner"].is_foreign_key);
  EXPECT_EQ(ColumnsOf(t.id)["owner"].fk_target_table_id, o.id);

  Answer dup =
      T(&TableHandler::AddForeignKeyColumn, "POST", t.id, "",
        json::Write(json::Object{
            {"name", "title"}, {"target_table_id", o.id}, {"target_column_id", owner_pk}}));
  // A taken name is a 409 already_exists on this route, whereas AddColumn answers the same
  // situation with a 400 invalid_field.
  ExpectError(dup, 409, "already_exists", "column \"title\" already exists", false);
  // The name x is free and label does belong to the target table, so the one thing left to reject
  // is that label is not the key.
  Answer not_pk = T(&TableHandler::AddForeignKeyColumn, "POST", t.id, "",
                    json::Write(json::Object{{"name", "x"},
                                             {"target_table_id", o.id},
                                             {"target_column_id", ColumnsOf(o.id)["label"].id}}));
  ExpectError(not_pk, 400, "invalid_field",
              "target_column_id must be the target table's primary key column", false);

  Answer drop = T(&TableHandler::DropColumn, "DELETE", t.id, ColumnsOf(t.id)["owner"].id);
  ASSERT_EQ(drop.status, 204) << drop.raw;
  EXPECT_FALSE(ColumnsOf(t.id).count("owner"));
  Answer got = T(&TableHandler::Get, "GET", t.id);
  ASSERT_EQ(got.status, 200);
  for (const json::Value& c : got.List("columns")) {
    EXPECT_NE(c.get_object().at("name"), "owner");
  }
}

// The check compares names exactly; whether Title and title may stand side by
// side is the database's call.
TEST_P(TableStructureTest, ColumnNamesDifferingInCaseReachTheDatabase) {
  json::Object body{{"table_name", Name("cased")},
                    {"columns", json::Array{Spec("Title", "text"), Spec("title", "text")}}};
  if (GetParam() == Backend::kPostgres) body["schema_name"] = schema_;
  // Calls the endpoint directly because the Create helper expects status 201, which only
  // PostgreSQL gives here.
  Answer a = CreateTableCall(ds_id_, json::Write(body));
  if (GetParam() == Backend::kPostgres) {
    ASSERT_EQ(a.status, 201) << a.raw;
    auto cols =
        ColumnsOf(TableNamed(ds_id_, schema_, std::string(body["table_name"].as_string())).id);
    EXPECT_TRUE(cols.count("Title") && cols.count("title"));
  } else {
    // SQLite and MariaDB compare column names without regard to case, so the database itself
    // refuses the statement. That surfaces as a 502, unlike the 400 for the exact duplicate below,
    // which is found by comparing names.
    EXPECT_EQ(a.status, 502) << a.raw;
    EXPECT_EQ(a.ErrorCode(), "create_table_failed");
  }
  // The two columns differ in UI type, so the name alone makes them duplicates.
  json::Object dup{{"table_name", Name("dup")},
                   {"columns", json::Array{Spec("title", "text"), Spec("title", "json")}}};
  ExpectError(CreateTableCall(ds_id_, json::Write(dup)), 400, "invalid_field",
              "duplicate column name: \"title\"", false);
}

// BackendName supplies the suffix of each test name, which GoogleTest requires to be unique and
// free of special characters. A new backend needs a case there and in the fixture's SetUp as well
// as a value here.
INSTANTIATE_TEST_SUITE_P(UserDatabases, TableStructureTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres, Backend::kMariaDB),
                         BackendName);

}  // namespace
}  // namespace oxvane::handlers::table_testing
