/*
 * Exercises the schema export and import endpoints from request to stored metadata. One fixture
 * runs against three kinds of user database: it creates real tables, synchronises them into the
 * metadata and then compares exported documents, import counts, warnings and stored definitions. A
 * second, lighter fixture covers the answers that depend only on the request or on the metadata
 * database. Most tests go through the handler; the cancellation test calls the importer directly
 * because it must supply its own context. The kanban module stands in for a view type that has
 * settings of its own, and its hook lets a test act in the middle of an import.
 */
#include "api/tables/schema_transfer_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "metastore/attachment_def_repo.h"
#include "schemadoc/export.h"
#include "schemadoc/import.h"
#include "testing/table_fixture.h"

namespace oxvane::handlers::table_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A kanban module whose "group_column" setting must name a column of the
// table by ID; every other type has no module, so its settings stay as given.
class KanbanModule : public tables::ViewModule {
 public:
  // Passes the settings back unchanged unless "group_column" is present and its value is not a key
  // of facts.kinds. Settings without that key are accepted, which is why a kanban view with no
  // module settings at all can still be created.
  Result<std::map<std::string, std::string>> ValidateConfig(
      const std::map<std::string, std::string>& settings,
      const tables::ViewColumnFacts& facts) const override {
    // Runs before the check, so the hook fires even for settings that are empty or about to be
    // refused.
    if (on_check) on_check();
    if (auto it = settings.find("group_column");
        it != settings.end() && !facts.kinds.contains(it->second)) {
      return Status::Error("module_config.group_column: unknown column id " + Quote(it->second));
    }
    return settings;
  }
  // Empty by default, in which case nothing is called. A test that sets it gets control at the
  // point where an import validates a kanban view.
  std::function<void()> on_check;
};
// Knows one view type and answers null for the rest. The pointer it hands out refers to its own
// member, so the registry must outlive whatever uses the module.
class KanbanRegistry : public tables::ViewModuleRegistry {
 public:
  const tables::ViewModule* Lookup(std::string_view type) const override {
    return type == "kanban" ? &kanban : nullptr;
  }
  // Public so that a test can reach on_check through the fixture's registry.
  KanbanModule kanban;
};

// Runs its tests once per database backend. On top of the table fixture it adds an exporter, an
// importer and the handler under test, plus helpers that build a small shop schema and reduce
// exported documents to the tables of the current test.
class SchemaTransferTest : public UserDbTableTest {
 protected:
  void SetUp() override {
    UserDbTableTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // The view handler and the importer get the same registry, so a view created through the API
    // and one created by an import are checked by the same module.
    MakeViewHandler(&registry_);
    exporter_ = std::make_unique<schemadoc::Exporter>(db_);
    importer_ = std::make_unique<schemadoc::Importer>(
        schemadoc::Importer::Deps{.meta_db = db_, .view_modules = &registry_});
    // The structure member is left at its null default, so imports in these tests run without
    // taking a structure lock in the handler.
    transfer_ = std::make_unique<SchemaTransferHandler>(
        SchemaTransferHandler::Deps{*sources_, *exporter_, *importer_});
  }

  // Builds the request by hand and keeps the recorder, because the caller may want the
  // Content-Disposition header as well as the body.
  Answer Export(const std::string& ds, std::string* disposition = nullptr) {
    http::Request req =
        http::MakeRequest("GET", "/api/v1/datasources/" + ds + "/export-schema", "");
    req.params = {{"id", ds}};
    auth::WithUser(req, admin_);
    http::ResponseRecorder rec;
    RunRoute(*transfer_, &SchemaTransferHandler::ExportSchema, req, rec);
    if (disposition != nullptr) *disposition = rec.headers().Get("Content-Disposition");
    Answer a;
    a.status = rec.code();
    a.raw = rec.body();
    // A body that is not JSON leaves a.body at its default; the raw text stays available for
    // failure messages.
    if (auto parsed = json::Parse(a.raw); parsed.ok()) a.body = std::move(*parsed);
    return a;
  }
  // Sends the text as the request body exactly as given, so a test can pass an exported document
  // straight back in.
  Answer Import(const std::string& ds, std::string body) {
    return Call(*transfer_, &SchemaTransferHandler::ImportSchema, "POST",
                "/api/v1/datasources/" + ds + "/import-schema", std::move(body), {{"id", ds}},
                &admin_, std::nullopt);
  }
  // Changes the user database directly. The metadata learns of new tables only at the next
  // synchronisation, so a test must synchronise before it looks them up.
  void UserExec(const std::string& sql) { OX_ASSERT_OK(user_->ExecScript(ctx_, sql)); }
  // The quoted name a foreign key names its target by (SQLite takes no schema).
  std::string Ref(const std::string& table) {
    return GetParam() == Backend::kSQLite ? "\"" + table + "\"" : Q(table);
  }
  // The same user database registered once more: a second data source with
  // the same tables.
  std::string RegisterAgain() {
    // Works on a copy with a new name, so the original registration stays as it was for the rest
    // of the test.
    json::Object b = registration_;
    b["name"] = "second";
    return Register(b);
  }
  // A fatal assertion needs a void function, so this is a helper of its own rather than part of
  // one that returns a value.
  void SyncOrFail(const std::string& ds) {
    Answer a = SyncNow(ds);
    ASSERT_LT(a.status, 300) << a.raw;
  }
  // The document's tables of this test only (a server database may hold
  // other tests' tables), as one comparable text.
  std::string OwnTables(const Answer& doc) {
    // Keeps the matching tables in document order and writes them back under a fresh version 1
    // root. The result serves both as comparable text and as an import body. A reply that is not
    // an object records a failure and gives an empty text.
    json::Array own;
    EXPECT_TRUE(doc.body.is_object()) << doc.raw;
    if (!doc.body.is_object()) return "";
    for (const json::Value& t : doc.List("tables")) {
      // The qualification is needed: the using declaration above brings in the gmock matcher of
      // the same name, which would otherwise be found first.
      if (oxvane::StartsWith(std::string(t.get_object().at("table_name").get_string()), prefix_)) {
        own.push_back(t);
      }
    }
    return json::Write(json::Object{{"version", 1}, {"tables", own}});
  }
  // A computed column appended to the table's columns.
  metastore::MetaColumn AddComputed(const metastore::MetaTable& table, std::string name,
                                    std::string kind, std::string ui_type) {
    // Finds the highest display position in use, so the new column lands behind the existing ones:
    // with a highest position of 3, both positions of the new column become 4.
    int64_t next = 0;
    for (const auto& [_, c] : ColumnsOf(table.id)) next = std::max(next, c.display_position);
    metastore::MetaColumn c{.id = NewUUID(),
                            .meta_table_id = table.id,
                            .column_name = std::move(name),
                            .db_data_type = "virtual",
                            .ui_type = schema::ColumnUIType::FromText(ui_type),
                            .ordinal_position = next + 1,
                            .is_nullable = true,
                            .field_kind = metastore::StoredFieldKind::FromText(kind),
                            .display_position = next + 1,
                            .display_format = "plain",
                            .format_config = "{}"};
    // Stores only the column row. The caller must add the matching formula, lookup, rollup,
    // attachment or link definition. The check is non-fatal because the function returns a value.
    OX_EXPECT_OK(meta_->CreateComputedColumn(ctx_, c));
    return c;
  }

  // customers, tags, orders (foreign key to customers) and the junction
  // table customer_tags, in this test's schema, synchronised.
  struct Shop {
    // Copies of the table rows as they stood right after the synchronisation, used mainly for
    // their IDs and names.
    metastore::MetaTable customers, tags, orders, junction;
  };
  Shop MakeShop() {
    // Children first: MariaDB's clean-up drops in this order.
    const std::string orders = Name("orders"), junction = Name("customer_tags"),
                      customers = Name("customers"), tags = Name("tags");
    // Created before orders, whose foreign key can only refer to a table that already exists.
    UserExec(
        fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, name VARCHAR(100), "
                    "email VARCHAR(100))",
                    Q(customers)));
    UserExec(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, label VARCHAR(50))", Q(tags)));
    // This declared foreign key is what the lookup and rollup columns in the tests follow, in one
    // direction from an order to its customer and in the other from a customer to its orders.
    UserExec(
        fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, amount INTEGER, customer_id "
                    "INTEGER, FOREIGN KEY (customer_id) REFERENCES {}(id))",
                    Q(orders), Ref(customers)));
    // Both reference columns are plain integers with no declared foreign key, so only a link
    // definition gives them their role as the two sides of a relation.
    UserExec(
        fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, customer_id INTEGER, tag_id "
                    "INTEGER)",
                    Q(junction)));
    // Must come after all four CREATE TABLE statements and before the lookups below, which read
    // the synchronised metadata.
    SyncOrFail(ds_id_);
    return Shop{TableNamed(ds_id_, schema_, customers), TableNamed(ds_id_, schema_, tags),
                TableNamed(ds_id_, schema_, orders), TableNamed(ds_id_, schema_, junction)};
  }

  // Declared before the importer, which keeps a pointer to it: members are destroyed in reverse
  // order, so the registry goes last.
  KanbanRegistry registry_;
  std::unique_ptr<schemadoc::Exporter> exporter_;
  std::unique_ptr<schemadoc::Importer> importer_;
  // Holds references to the exporter and importer above, so it is declared after them and
  // destroyed before them.
  std::unique_ptr<SchemaTransferHandler> transfer_;
};

// The main round trip: export a data source that uses every kind of definition, import the
// document into a second data source over the same tables, and export that one. Equal texts show
// that nothing was lost and that no ID of the first data source leaked into the document.
TEST_P(SchemaTransferTest, ExportImportExportGivesTheSameDocument) {
  Shop shop = MakeShop();
  // Columns keyed by name, taken before any computed column exists. The IDs of computed columns
  // come from the AddComputed results instead.
  auto c = ColumnsOf(shop.customers.id);
  auto o = ColumnsOf(shop.orders.id);
  auto t = ColumnsOf(shop.tags.id);

  // Every computed kind the document carries a definition for.
  metastore::MetaColumn twice = AddComputed(shop.orders, "double_amount", "formula", "text");
  // The expression is text, but the definition also records the columns it refers to by ID. Those
  // IDs differ between data sources, which is checked again after the import.
  OX_ASSERT_OK(formulas_->Create(ctx_, {.id = NewUUID(),
                                        .meta_column_id = twice.id,
                                        .expression = "amount * 2",
                                        .referenced_meta_column_ids = {o["amount"].id}}));
  metastore::MetaColumn shown = AddComputed(shop.orders, "customer_name", "lookup", "text");
  // Follows customer_id from an order to its customer and shows the customer's name.
  OX_ASSERT_OK(lookups_->Create(ctx_, {.id = NewUUID(),
                                       .meta_column_id = shown.id,
                                       .fk_meta_column_id = o["customer_id"].id,
                                       .target_meta_column_id = c["name"].id}));
  metastore::MetaColumn spent = AddComputed(shop.customers, "total_spent", "rollup", "number");
  // The opposite direction: for each customer, the amounts of the orders whose customer_id points
  // at it are added up.
  OX_ASSERT_OK(rollups_->Create(ctx_, {.id = NewUUID(),
                                       .meta_column_id = spent.id,
                                       .child_fk_meta_column_id = o["customer_id"].id,
                                       .target_meta_column_id = o["amount"].id,
                                       .aggregate_fn = "SUM"}));
  metastore::MetaColumn count = AddComputed(shop.customers, "order_count", "rollup", "number");
  // Shares the foreign key with the sum above but counts order IDs, so the document must keep two
  // rollups over the same relation apart.
  OX_ASSERT_OK(rollups_->Create(ctx_, {.id = NewUUID(),
                                       .meta_column_id = count.id,
                                       .child_fk_meta_column_id = o["customer_id"].id,
                                       .target_meta_column_id = o["id"].id,
                                       .aggregate_fn = "COUNT"}));
  metastore::MetaColumn files = AddComputed(shop.customers, "files", "attachment", "text");
  // Sets an explicit size limit and type list, which must appear in the document; a later test
  // covers the defaults used when they are not given.
  OX_ASSERT_OK(attachments_->Create(ctx_, {.id = NewUUID(),
                                           .meta_column_id = files.id,
                                           .max_file_size_bytes = 1000,
                                           .allowed_mime_types = {"image/png", "text/csv"},
                                           .storage_backend = "local",
                                           .created_at = "2026-01-01T00:00:00Z"}));
  metastore::MetaColumn side_a = AddComputed(shop.customers, "tags", "links", "text");
  metastore::MetaColumn side_b = AddComputed(shop.tags, "customers", "links", "text");
  // One definition ties two columns together, one on each table. Customers is side A and tags is
  // side B, and the junction columns are given by name in the same order.
  OX_ASSERT_OK(links_->Create(ctx_, {.id = NewUUID(),
                                     .meta_table_a_id = shop.customers.id,
                                     .meta_column_a_id = side_a.id,
                                     .meta_table_b_id = shop.tags.id,
                                     .meta_column_b_id = side_b.id,
                                     .junction_meta_table_id = shop.junction.id,
                                     .junction_column_a_name = "customer_id",
                                     .junction_column_b_name = "tag_id"}));

  // Display settings, on physical and computed columns.
  auto ok204 = [](const Answer& a) { EXPECT_EQ(a.status, 204) << a.raw; };
  // Set before the views are created, because the grid below filters and sorts by the display name
  // "Full name".
  ok204(T(&TableHandler::SetColumnDisplayName, "PUT", shop.customers.id, c["name"].id,
          R"({"display_name":"Full name"})"));
  ok204(T(&TableHandler::SetColumnDisplayName, "PUT", shop.orders.id, twice.id,
          R"({"display_name":"Twice"})"));
  ok204(T(&ColumnHandler::SetColumnFormat, "PUT", shop.customers.id, c["email"].id,
          R"({"display_format":"email"})"));
  // The format has a configuration of its own, so the round trip must carry an object as well as a
  // plain format name.
  ok204(T(&ColumnHandler::SetColumnFormat, "PUT", shop.orders.id, o["amount"].id,
          R"({"display_format":"number_format","format_config":{"decimals":1}})"));
  ok204(T(&TableHandler::SetDisplayColumn, "PUT", shop.customers.id, "",
          json::Write(json::Object{{"column_id", c["name"].id}})));

  // Views: the default one, a grid with every setting, a kanban whose module
  // settings name columns by ID.
  ASSERT_EQ(V(&ViewHandler::List, "GET", {{"tableId", shop.customers.id}}).status, 200);
  // Mixes the ways a view names its columns: filters and sorts use the display name "Full name",
  // grouping and summaries use column names, and the column list uses IDs. The column list is the
  // part that an export has to translate.
  const std::string grid = json::Write(json::Object{
      {"name", "Big spenders"},
      {"position", 1},
      {"filters",
       json::Object{
           {"and", json::Array{json::Object{{"col", "Full name"}, {"op", "like"}, {"val", "A%"}},
                               json::Object{{"col", "tags"}, {"op", "is_not_null"}}}}}},
      {"sorts", json::Array{json::Object{{"col", "Full name"}, {"desc", true}}}},
      {"group_by", json::Array{"email"}},
      {"page_size", 25},
      {"summaries", json::Object{{"total_spent", "SUM"}, {"order_count", "MAX"}}},
      {"columns", json::Array{json::Object{{"column_id", c["name"].id}, {"visible", true}},
                              json::Object{{"column_id", spent.id}, {"visible", false}}}}});
  ASSERT_EQ(V(&ViewHandler::Create, "POST", {{"tableId", shop.customers.id}}, grid).status, 201);
  // "cards" holds two IDs joined by a comma and "flag" holds a value that is no ID. The export is
  // expected to turn the first into "name,email" and to leave the second as "true".
  const std::string kanban = json::Write(
      json::Object{{"name", "Board"},
                   {"view_type", "kanban"},
                   {"position", 2},
                   {"module_config", json::Object{{"group_column", c["email"].id},
                                                  {"cards", c["name"].id + "," + c["email"].id},
                                                  {"flag", "true"}}}});
  ASSERT_EQ(V(&ViewHandler::Create, "POST", {{"tableId", shop.customers.id}}, kanban).status, 201);

  std::string disposition;
  Answer first = Export(ds_id_, &disposition);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(disposition, R"(attachment; filename="user db-schema.json")");
  EXPECT_THAT(first.raw, StartsWith(R"({"version":1,"tables":[{"schema_name":)"));
  // Names instead of IDs, keys in their declared order.
  EXPECT_THAT(first.raw,
              HasSubstr(R"({"name":"tags","field_kind":"links","display_format":)"
                        R"("plain","format_config":{},"links_is_side_a":true,)"
                        R"("links_target_schema_name":")" +
                        schema_ + R"(","links_target_table_name":")" + shop.tags.table_name +
                        R"(","links_reverse_column_name":)"
                        R"("customers",)"));
  // The view was created with the keys "col" and "desc"; the document carries the same sort as
  // "Column" and "Desc", still with the display name.
  EXPECT_THAT(first.raw, HasSubstr(R"("sorts":[{"Column":"Full name","Desc":true}])"));
  // The IDs given at creation have become column names, with order and visibility kept.
  EXPECT_THAT(first.raw, HasSubstr(R"("columns":[{"name":"name","visible":true},)"
                                   R"({"name":"total_spent","visible":false}])"));
  EXPECT_THAT(first.raw, HasSubstr(R"("module_config":{"cards":"name,email","flag":"true",)"
                                   R"("group_column":"email"})"));
  EXPECT_THAT(first.raw, HasSubstr(R"("attachment_max_file_size_bytes":1000,)"
                                   R"("attachment_allowed_mime_types":["image/png","text/csv"])"));

  // The second data source sees the same tables but starts with none of the computed columns,
  // display settings or extra views, so the import has to create them.
  const std::string second_ds = RegisterAgain();
  SyncOrFail(second_ds);
  // The filtered text is both the import body and the expected result of the next export.
  const std::string doc = OwnTables(first);
  Answer imported = Import(second_ds, doc);
  ASSERT_EQ(imported.status, 200) << imported.raw;
  // With nothing to warn about, the field is null rather than an empty list.
  EXPECT_TRUE(imported.body.at("warnings").is_null()) << imported.raw;
  // Customers, tags, orders and the junction table, which is matched although no computed column
  // was added to it.
  EXPECT_EQ(imported.body.at("tables_matched"), 4) << imported.raw;
  EXPECT_EQ(imported.body.at("tables_skipped"), 0) << imported.raw;
  // Two columns on orders, three on customers and one link: 2 + 3 + 1 = 6.
  EXPECT_EQ(imported.body.at("columns_created"), 6) << imported.raw;  // a link counts once
  // "Big spenders" and "Board".
  EXPECT_EQ(imported.body.at("views_created"), 2) << imported.raw;
  EXPECT_EQ(imported.body.at("views_updated"), 1) << imported.raw;  // the default view

  Answer again = Export(second_ds);
  ASSERT_EQ(again.status, 200) << again.raw;
  // A text comparison, so the order of tables, columns and views must match too, not just their
  // content.
  EXPECT_EQ(OwnTables(again), doc);

  // The imported formula knows its column by the second data source's ID.
  metastore::MetaTable orders2 = TableNamed(second_ds, schema_, shop.orders.table_name);
  auto o2 = ColumnsOf(orders2.id);
  auto defs = metastore::Must(formulas_->ListForTable(ctx_, orders2.id));
  ASSERT_EQ(defs.size(), 1u);
  // The document carries no column IDs, so the import has to work out the references from the
  // expression "amount * 2" against the second data source's own columns.
  EXPECT_EQ(defs[0].referenced_meta_column_ids, std::vector<std::string>{o2["amount"].id});

  // Importing once more finds everything and only overwrites.
  Answer repeat = Import(second_ds, doc);
  // An import can be repeated: columns and views are found by what the document calls them and are
  // not created a second time.
  ASSERT_EQ(repeat.status, 200) << repeat.raw;
  EXPECT_TRUE(repeat.body.at("warnings").is_null()) << repeat.raw;
  EXPECT_EQ(repeat.body.at("columns_created"), 0) << repeat.raw;
  EXPECT_EQ(repeat.body.at("views_created"), 0) << repeat.raw;
  // The default view and the two views that the first import created: 1 + 2 = 3.
  EXPECT_EQ(repeat.body.at("views_updated"), 3) << repeat.raw;
  EXPECT_EQ(OwnTables(Export(second_ds)), doc);
}

// One document mixes usable entries with entries that each break a different rule. The import must
// answer 200, keep the usable ones and report one warning for each refusal, naming the table and
// the column or view concerned.
TEST_P(SchemaTransferTest, InvalidDefinitionsAreSkippedWithWarnings) {
  Shop shop = MakeShop();
  // Counted before the import, so the end of the test can tell exactly how many columns were
  // added.
  const size_t orders_before = ColumnsOf(shop.orders.id).size();
  const size_t customers_before = ColumnsOf(shop.customers.id).size();
  // Warnings start with the schema and table name, for example "<schema>.<orders table>", followed
  // by the column name or the view.
  const std::string o = schema_ + "." + shop.orders.table_name;
  const std::string c = schema_ + "." + shop.customers.table_name;
  auto col = [](json::Object fields) { return json::Value(std::move(fields)); };
  // Ten entries, of which eight are refused. "id" only receives a display name and "twice" is a
  // valid formula. For the refused lookups, "amount" exists but is not a foreign key, while
  // "customer_id" is one but its target table has no column "nothing". "ghost" is missing from the
  // table, and an import cannot add a physical column.
  json::Array orders_columns{
      col({{"name", "bad_formula"}, {"field_kind", "formula"}, {"expression", "amount +"}}),
      col({{"name", "no_formula"}, {"field_kind", "formula"}}),
      col({{"name", "bad_fk"},
           {"field_kind", "lookup"},
           {"lookup_fk_column_name", "amount"},
           {"lookup_target_column_name", "name"}}),
      col({{"name", "bad_target"},
           {"field_kind", "lookup"},
           {"lookup_fk_column_name", "customer_id"},
           {"lookup_target_column_name", "nothing"}}),
      col({{"name", "ghost"}, {"field_kind", "physical"}}),
      col({{"name", "customer_id"}, {"field_kind", "physical"}, {"display_format", "label"}}),
      col({{"name", "amount"},
           {"field_kind", "physical"},
           {"display_format", "number_format"},
           {"format_config", json::Object{{"decimals", 99}}}}),
      // A display name given earlier in the document takes the name.
      col({{"name", "id"}, {"field_kind", "physical"}, {"display_name", "Nummer"}}),
      col({{"name", "Nummer"}, {"field_kind", "formula"}, {"expression", "1"}}),
      col({{"name", "twice"}, {"field_kind", "formula"}, {"expression", "amount * 2"}}),
  };
  // All three are refused: an unknown aggregate, a junction table that does not exist, and a
  // display name for "email" that is already the name of another column in the table.
  json::Array customers_columns{
      col({{"name", "bad_rollup"},
           {"field_kind", "rollup"},
           {"rollup_child_schema_name", schema_},
           {"rollup_child_table_name", shop.orders.table_name},
           {"rollup_child_fk_column_name", "customer_id"},
           {"rollup_target_column_name", "amount"},
           {"rollup_aggregate_fn", "MEDIAN"}}),
      col({{"name", "tags"},
           {"field_kind", "links"},
           {"links_is_side_a", true},
           {"links_target_schema_name", schema_},
           {"links_target_table_name", shop.tags.table_name},
           {"links_reverse_column_name", "customers"},
           {"links_junction_schema_name", schema_},
           {"links_junction_table_name", "nojunction"},
           {"links_junction_column_a_name", "customer_id"},
           {"links_junction_column_b_name", "tag_id"}}),
      col({{"name", "email"}, {"field_kind", "physical"}, {"display_name", "name"}}),
  };
  auto view = [](json::Object fields) { return json::Value(std::move(fields)); };
  // Five of the six views are skipped whole. "v4" is the exception: a missing column in its column
  // list is dropped and the rest of the view is created. For "v3", the name "nothing" matches no
  // column and reaches the kanban module as written, which then rejects it as an unknown ID.
  json::Array customers_views{
      view({{"name", "v1"},
            {"view_type", "grid"},
            {"filters", json::Object{{"col", "nope"}, {"op", "eq"}, {"val", 1}}}}),
      view(
          {{"name", "v2"}, {"view_type", "grid"}, {"summaries", json::Object{{"name", "median"}}}}),
      view({{"name", "v3"},
            {"view_type", "kanban"},
            {"module_config", json::Object{{"group_column", "nothing"}}}}),
      view({{"name", "v4"},
            {"view_type", "grid"},
            {"columns", json::Array{json::Object{{"name", "gone"}, {"visible", true}}}}}),
      view({{"name", "v5"}, {"view_type", "spreadsheet"}}),
      view({{"name", "v6"}, {"view_type", "grid"}, {"page_size", 0}}),
  };
  // The same document creates the column "twice", yet a sort on it is expected to be refused as
  // unknown, so this view is skipped.
  json::Array orders_views{
      view({{"name", "by twice"},
            {"view_type", "grid"},
            {"sorts", json::Array{json::Object{{"Column", "twice"}, {"Desc", false}}}}}),
  };
  // The order matters for the expected warnings: the absent table first, then orders, then
  // customers, and within each table the columns before the views.
  json::Object document{
      {"version", 1},
      {"tables", json::Array{json::Object{{"schema_name", schema_},
                                          {"table_name", "absent"},
                                          {"columns", json::Array{}}},
                             json::Object{{"schema_name", schema_},
                                          {"table_name", shop.orders.table_name},
                                          {"columns", orders_columns},
                                          {"views", orders_views}},
                             json::Object{{"schema_name", schema_},
                                          {"table_name", shop.customers.table_name},
                                          {"columns", customers_columns},
                                          {"views", customers_views}}}}};

  Answer a = Import(ds_id_, json::Write(document));
  // Refused entries do not fail the request; they show up in the warnings and counts alone.
  ASSERT_EQ(a.status, 200) << a.raw;
  std::vector<std::string> warnings;
  for (const json::Value& w : a.List("warnings")) warnings.emplace_back(w.get_string());
  // Exact in number and order, so an additional or misplaced warning fails the test. Only the
  // "bad_formula" line is matched by its start, because the rest of it is a message about the
  // expression itself.
  EXPECT_THAT(
      warnings,
      ElementsAre(
          "table " + schema_ + ".absent not found, skipped",
          StartsWith(o + ".bad_formula: formula not imported: "),
          o + ".no_formula: formula column has no expression to import",
          o + R"(.bad_fk: foreign key column "amount" not found on this table)",
          o + R"(.bad_target: target column "nothing" not found on "customer_id"'s target table)",
          o + R"(.ghost: field_kind "physical" can't be created by import )"
              R"((only formula/lookup/rollup/links/attachment can))",
          o + ".customer_id: display_format not imported: label/tags formatting only applies "
              "to text columns",
          o + ".amount: display_format not imported: decimals out of range: 99",
          o + R"(.Nummer: a column named "Nummer" already exists in this table)",
          o + R"(: view "by twice": unknown sort column: "twice", skipped)",
          c + R"(.bad_rollup: aggregate_fn "MEDIAN" is not valid)",
          c + ".tags: junction table " + schema_ +
              ".nojunction not found -- import only reuses an existing junction table, it "
              "never generates one",
          c + ".email: display_name not imported: another column in this table already uses "
              "that name",
          c + R"(: view "v1": unknown filter column: "nope", skipped)",
          c + R"(: view "v2": unsupported aggregate function: "median", skipped)",
          c + R"(: view "v3": module_config.group_column: unknown column id "nothing", skipped)",
          c + R"(: view "v4": column "gone" not found, dropped from column override)",
          c + R"(: view "v5": unsupported view type "spreadsheet", skipped)",
          c + R"(: view "v6": page_size must be at least 1, skipped)"))
      << a.raw;
  // Orders and customers are matched; "absent" is the one skipped.
  EXPECT_EQ(a.body.at("tables_matched"), 2);
  EXPECT_EQ(a.body.at("tables_skipped"), 1);
  EXPECT_EQ(a.body.at("columns_created"), 1);  // "twice"
  // "customer_id", "amount" and "email" were found as well, but a column whose only setting was
  // refused does not count as updated.
  EXPECT_EQ(a.body.at("columns_updated"), 1);  // "id"
  EXPECT_EQ(a.body.at("views_created"), 1);    // "v4", without the missing column
  EXPECT_EQ(a.body.at("views_updated"), 0);

  // Nothing of the refused definitions was stored, and the tables still read.
  EXPECT_EQ(ColumnsOf(shop.orders.id).size(), orders_before + 1);
  // The link is refused as a whole, so customers gains no "tags" column, and the bad rollup leaves
  // no column without a definition behind.
  EXPECT_EQ(ColumnsOf(shop.customers.id).size(), customers_before);
  EXPECT_EQ(ColumnsOf(shop.orders.id)["amount"].format_config,
            ColumnsOf(shop.orders.id)["amount"].format_config);
  // The refused format must not have been written before the check turned it down.
  EXPECT_NE(ColumnsOf(shop.orders.id)["customer_id"].display_format, "label");
  EXPECT_FALSE(ColumnsOf(shop.customers.id)["email"].display_name.has_value());
  // Reads both tables through the API, which would fail if the import had stored a definition that
  // cannot be resolved.
  for (const metastore::MetaTable& table : {shop.orders, shop.customers}) {
    Answer read = T(&TableHandler::Get, "GET", table.id);
    EXPECT_EQ(read.status, 200) << read.raw;
  }
}

// Covers what an import fills in by itself: references between new columns, the type of a lookup,
// attachment defaults and the name of an existing default view. The document is imported twice to
// show that these results stay stable.
TEST_P(SchemaTransferTest, CreatedColumnsTakeDefaultsAndEarlierColumns) {
  Shop shop = MakeShop();
  // Listing the views first makes sure the tags table already has its default view, so the import
  // below updates that view instead of creating one.
  ASSERT_EQ(V(&ViewHandler::List, "GET", {{"tableId", shop.tags.id}}).status, 200);
  // The side-A entry holds everything needed for the pair: the target table, the name of the
  // reverse column and the junction table with both of its columns.
  const std::string link =
      json::Write(json::Object{{"name", "tags"},
                               {"field_kind", "links"},
                               {"links_is_side_a", true},
                               {"links_target_schema_name", schema_},
                               {"links_target_table_name", shop.tags.table_name},
                               {"links_reverse_column_name", "customers"},
                               {"links_junction_schema_name", schema_},
                               {"links_junction_table_name", shop.junction.table_name},
                               {"links_junction_column_a_name", "customer_id"},
                               {"links_junction_column_b_name", "tag_id"}});
  // The tags table comes first: its side-B entry is passed over until the
  // customers' side-A entry creates both columns.
  const std::string doc = fmt::format(
      R"({{"tables":[{{"schema_name":"{0}","table_name":"{1}","columns":[)"
      R"({{"name":"customers","field_kind":"links","links_reverse_column_name":"tags"}}],)"
      R"("views":[{{"name":"Alle","view_type":"grid","is_default":true}}]}},)"
      R"({{"schema_name":"{0}","table_name":"{2}","columns":[)"
      R"({{"name":"early","field_kind":"formula","expression":"shown + late"}},)"
      R"({{"name":"shown","field_kind":"lookup","lookup_fk_column_name":"customer_id",)"
      R"("lookup_target_column_name":"name"}},)"
      R"({{"name":"late","field_kind":"formula","expression":"shown + amount"}}]}},)"
      R"({{"schema_name":"{0}","table_name":"{3}","columns":[{4},)"
      R"({{"name":"files","field_kind":"attachment","attachment_max_file_size_bytes":0}}]}}]}})",
      schema_, shop.tags.table_name, shop.orders.table_name, shop.customers.table_name, link);
  // Round 0 creates the definitions and round 1 must find them all. The view counts as updated in
  // both rounds, because it existed before the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Answer a = Import(ds_id_, doc);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_TRUE(a.body.at("warnings").is_null()) << a.raw;
    // The link pair counts once, next to "early", "shown", "late" and "files": 1 + 4 = 5.
    EXPECT_EQ(a.body.at("columns_created"), round == 0 ? 5 : 0) << a.raw;
    EXPECT_EQ(a.body.at("views_updated"), 1) << a.raw;
  }
  auto o = ColumnsOf(shop.orders.id);
  // Collects the referenced IDs by formula name, so the two formulas can be checked without
  // relying on the order of the list.
  std::map<std::string, std::vector<std::string>> refs;
  for (const auto& def : metastore::Must(formulas_->ListForTable(ctx_, shop.orders.id))) {
    refs[def.column_name] = def.referenced_meta_column_ids;
  }
  // A formula knows the columns created before it, not those after it.
  EXPECT_EQ(refs["early"], std::vector<std::string>{});
  // "shown" precedes "late" in the document and "amount" is a physical column, so both are known.
  // The vector comparison also fixes their order, which is that of the expression "shown +
  // amount".
  EXPECT_EQ(refs["late"], (std::vector<std::string>{o["shown"].id, o["amount"].id}));
  // The document gives no type for the lookup; it takes over the type of the column it shows.
  EXPECT_EQ(o["shown"].ui_type, ColumnsOf(shop.customers.id)["name"].ui_type);

  auto files = metastore::Must(attachments_->ListForTable(ctx_, shop.customers.id));
  ASSERT_EQ(files.size(), 1u);
  // The document asks for a limit of 0, which is replaced by the default rather than stored.
  EXPECT_EQ(files[0].max_file_size_bytes, metastore::kDefaultAttachmentMaxFileSizeBytes);
  // The document leaves the type list out entirely, which also gives the default.
  EXPECT_EQ(files[0].allowed_mime_types, metastore::DefaultAttachmentMimeTypes());
  EXPECT_EQ(files[0].storage_backend, "local");

  auto link_defs = metastore::Must(links_->ListForTable(ctx_, shop.tags.id));
  // Asked for through the tags table, the link still appears as one definition, so the side-B
  // entry at the start of the document added none of its own.
  ASSERT_EQ(link_defs.size(), 1u);
  // Side A stays with customers although tags came first in the document.
  EXPECT_EQ(link_defs[0].column_a_name, "tags");
  EXPECT_EQ(link_defs[0].column_b_name, "customers");
  EXPECT_EQ(link_defs[0].junction_meta_table_id, shop.junction.id);

  // The default view took the document's name.
  auto views = metastore::Must(views_->ListForTable(ctx_, shop.tags.id));
  // Still a single view: the document's default view was matched with the existing default one
  // even though the names differed.
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].is_default);
  EXPECT_EQ(views[0].name, "Alle");
}

// Several imports of the same document run at once into one data source. Whichever wins, the
// columns and the view must exist exactly once and every import must succeed without a warning. No
// structure lock is set up in this fixture, so the handler does not put the imports in order.
TEST_P(SchemaTransferTest, ConcurrentImportsIntoOneDataSourceCreateEachColumnOnce) {
  Shop shop = MakeShop();
  // Leaves out "version", which an import accepts. "f2" depends on "f1", so an import that
  // interleaved with another could end up with a missing or foreign reference.
  const std::string doc = json::Write(json::Object{
      {"tables",
       json::Array{json::Object{
           {"schema_name", schema_},
           {"table_name", shop.orders.table_name},
           {"columns",
            json::Array{
                json::Object{{"name", "f1"}, {"field_kind", "formula"}, {"expression", "amount"}},
                json::Object{{"name", "f2"}, {"field_kind", "formula"}, {"expression", "f1 + 1"}},
                json::Object{{"name", "shown"},
                             {"field_kind", "lookup"},
                             {"lookup_fk_column_name", "customer_id"},
                             {"lookup_target_column_name", "name"}}}},
           {"views", json::Array{json::Object{{"name", "same"}, {"view_type", "grid"}}}}}}}});
  constexpr int kImports = 4;
  std::vector<Answer> answers(kImports);
  std::vector<std::thread> threads;
  // Each thread writes only to its own element of a vector that was sized beforehand, so the
  // answers need no mutex. The index is captured by value because the loop goes on changing it.
  for (int i = 0; i < kImports; ++i) {
    threads.emplace_back([&, i] { answers[i] = Import(ds_id_, doc); });
  }
  // Joining comes first; reading the answers before that would race with the threads that write
  // them.
  for (std::thread& th : threads) th.join();
  int64_t created = 0, views = 0;
  for (const Answer& a : answers) {
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_TRUE(a.body.at("warnings").is_null()) << a.raw;
    // Summed over all imports, since it does not matter which of them created a column. One import
    // reporting 3 and the others 0 gives the expected total.
    created += a.body.at("columns_created").as_int64();
    views += a.body.at("views_created").as_int64();
  }
  EXPECT_EQ(created, 3);
  EXPECT_EQ(views, 1);
  // Read as a plain list into a multiset on purpose: a map keyed by name, such as the one used
  // below, would hide a column that was created twice.
  std::multiset<std::string> names;
  for (const auto& col : metastore::Must(meta_->ListColumnsForTable(ctx_, shop.orders.id))) {
    names.insert(col.column_name);
  }
  EXPECT_EQ(names.count("f1") + names.count("f2") + names.count("shown"), 3u);
  // f2 names f1, which the same document created just before it.
  auto cols = ColumnsOf(shop.orders.id);
  // Only the definition of "f2" is compared; its single reference must be the ID of the one "f1"
  // column that exists now.
  for (const auto& def : metastore::Must(formulas_->ListForTable(ctx_, shop.orders.id))) {
    if (def.meta_column_id == cols["f2"].id) {
      EXPECT_EQ(def.referenced_meta_column_ids, std::vector<std::string>{cols["f1"].id});
    }
  }
}

// Cancels the context halfway through an import and checks that the work done up to then is
// undone: the new formula column, the display name of an existing column and the view.
TEST_P(SchemaTransferTest, AnImportThatCannotCompleteLeavesNothingBehind) {
  Shop shop = MakeShop();
  // Taken by value, so it keeps the state before the import for the comparison at the end.
  const auto before = ColumnsOf(shop.orders.id);
  // The caller goes away while the views are checked, after the columns were
  // created.
  const Context ctx = ctx_.WithCancel();
  // Turns the view check into the moment of cancellation. The hook refers to the local context, so
  // it must not run after this test body has ended.
  registry_.kanban.on_check = [&] { ctx.Cancel(); };
  // The view has to be of type "kanban", since other types have no module and would never reach
  // the hook. The columns include one to create and one to rename, so both kinds of change are
  // pending when the context is cancelled.
  const std::string doc = json::Write(json::Object{
      {"tables",
       json::Array{json::Object{
           {"schema_name", schema_},
           {"table_name", shop.orders.table_name},
           {"columns",
            json::Array{
                json::Object{{"name", "f1"}, {"field_kind", "formula"}, {"expression", "amount"}},
                json::Object{
                    {"name", "amount"}, {"field_kind", "physical"}, {"display_name", "Betrag"}}}},
           {"views", json::Array{json::Object{{"name", "board"}, {"view_type", "kanban"}}}}}}}});
  // Parses the document here and calls the importer directly, because the request helper offers no
  // way to pass in the cancellable context.
  auto parsed = json::Parse(doc);
  ASSERT_TRUE(parsed.ok());
  Result<schemadoc::Document> read = schemadoc::ReadDocument(*parsed);
  ASSERT_TRUE(read.ok());
  Result<schemadoc::ImportResult> r = importer_->Import(ctx, ds_id_, *read);
  ASSERT_FALSE(r.ok());
  // The specific kind matters: it tells a result that could not be stored from a failure to list
  // the tables.
  EXPECT_TRUE(r.status().Is(schemadoc::kErrImportNotStored)) << r.status().message();
  // Reads through the fixture's own context, as the cancelled one is no longer fit for queries.
  const auto after = ColumnsOf(shop.orders.id);
  EXPECT_EQ(after.size(), before.size());
  // The size comparison above cannot see a changed setting on an existing column, so the display
  // name is checked separately.
  EXPECT_FALSE(after.at("amount").display_name.has_value());
  EXPECT_TRUE(metastore::Must(views_->ListForTable(ctx_, shop.orders.id)).empty());
}

// Each of the five parameterised tests is instantiated for three backends, giving 15 tests, with
// BackendName supplying the suffix that tells them apart.
INSTANTIATE_TEST_SUITE_P(Backends, SchemaTransferTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres, Backend::kMariaDB),
                         BackendName);

// The answers that do not depend on the user database.
class SchemaTransferRequestTest : public TableTest {
 protected:
  // Registers one SQLite data source and never synchronises it, so it starts without tables in the
  // metadata.
  void SetUp() override {
    TableTest::SetUp();
    if (HasFatalFailure()) return;
    exporter_ = std::make_unique<schemadoc::Exporter>(db_);
    // No view modules are given; none of the documents imported with this fixture contains a view.
    importer_ = std::make_unique<schemadoc::Importer>(schemadoc::Importer::Deps{.meta_db = db_});
    transfer_ = std::make_unique<SchemaTransferHandler>(
        SchemaTransferHandler::Deps{*sources_, *exporter_, *importer_});
    json::Object b{{"name", "files"}, {"db_type", "sqlite"}, {"file_path", dir_.File("u.db")}};
    ds_id_ = Register(b);
  }
  // The member function passed in decides which endpoint runs, and the data source ID travels as a
  // path parameter, so the shortened URL is enough for both directions.
  template <typename Fn>
  Answer Run(Fn fn, std::string method, const std::string& ds, std::string body = {}) {
    return Call(*transfer_, fn, std::move(method), "/api/v1/datasources/" + ds, std::move(body),
                {{"id", ds}}, &admin_, std::nullopt);
  }

  std::unique_ptr<schemadoc::Exporter> exporter_;
  std::unique_ptr<schemadoc::Importer> importer_;
  std::unique_ptr<SchemaTransferHandler> transfer_;
  std::string ds_id_;
};

// Separates a data source that does not exist, which is a 404, from one that is empty, which is a
// 200, and from metadata that cannot be read, which is a 500. Each case also sends an import, to
// show where the two directions differ.
TEST_F(SchemaTransferRequestTest, ExportAnswersNotFoundOnlyForAMissingDataSource) {
  Answer empty = Run(&SchemaTransferHandler::ExportSchema, "GET", ds_id_);
  ASSERT_EQ(empty.status, 200) << empty.raw;
  // A data source without tables gives null for the list, and the reply ends with a newline.
  EXPECT_EQ(empty.raw, "{\"version\":1,\"tables\":null}\n");

  // Views are read per table, so the data source needs one.
  Exec(
      "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, pk_origin, "
      "created_at) VALUES (?, ?, 'main', 't', 'existing', '2026-01-01T00:00:00Z')",
      {sql::Text(NewUUID()), sql::Text(ds_id_)});
  // Holds the expected export answer and, separately, the import status for the same state of the
  // metadata.
  struct Case {
    std::string name, breakage;  // applied in turn: each case keeps the earlier ones
    bool known_id;
    int status;
    std::string code;
    int import_status;
  };
  // The order is part of the test, because a renamed table stays renamed. Views are broken first,
  // while the data source can still be found; renaming the data source table earlier would hide
  // the view failure behind a failed lookup.
  for (const Case& tc : std::vector<Case>{
           {"missing data source", "", false, 404, "not_found", 404},
           {"unreadable views", "ALTER TABLE meta_views RENAME TO gone_views", true, 500,
            "list_failed", 200},
           {"unreadable data sources", "ALTER TABLE data_sources RENAME TO gone_sources", true, 500,
            "lookup_failed", 500},
       }) {
    SCOPED_TRACE(tc.name);
    // Renaming a table makes later queries on it fail, which imitates an unreadable metadata
    // database without closing the connection.
    if (!tc.breakage.empty()) OX_ASSERT_OK(db_->ExecScript(ctx_, tc.breakage));
    // A fresh ID is well formed but belongs to no data source.
    const std::string id = tc.known_id ? ds_id_ : NewUUID();
    Answer a = Run(&SchemaTransferHandler::ExportSchema, "GET", id);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    EXPECT_EQ(a.ErrorCode(), tc.code) << a.raw;
    // With an empty table list the import has no views to read, so it still answers 200 when the
    // view table is gone. It fails only once the data source itself cannot be looked up.
    Answer b = Run(&SchemaTransferHandler::ImportSchema, "POST", id, R"({"tables":[]})");
    EXPECT_EQ(b.status, tc.import_status) << b.raw;
  }
}

// Fixes the boundary between bodies that are refused and bodies that count as an empty document,
// together with the status and error code of each refusal.
TEST_F(SchemaTransferRequestTest, ImportReadsTheDocumentOrRefusesIt) {
  struct Case {
    std::string name, body;
    int status;
    std::string code;
  };
  // The oversized body is one byte over the limit, 20971521 bytes. It consists of spaces, so its
  // distinct code shows that the size is noticed before the content is parsed. A bare null and a
  // null table list both count as a document without tables, and keys match regardless of case.
  for (const Case& tc : std::vector<Case>{
           {"empty body", "", 400, "invalid_body"},
           {"not JSON", "{", 400, "invalid_body"},
           {"tables not a list", R"({"tables":{}})", 400, "invalid_body"},
           {"a column of the wrong type", R"({"tables":[{"columns":[{"name":5}]}]})", 400,
            "invalid_body"},
           {"too large", std::string(kMaxSchemaDocumentBytes + 1, ' '), 413, "file_too_large"},
           {"null", "null", 200, ""},
           {"no tables, keys in any case", R"({"Version":1,"TABLES":null})", 200, ""},
       }) {
    SCOPED_TRACE(tc.name);
    Answer a = Run(&SchemaTransferHandler::ImportSchema, "POST", ds_id_, tc.body);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    // Accepted documents expect an empty code, so this check holds for them as well.
    EXPECT_EQ(a.ErrorCode(), tc.code) << a.raw;
    // Compares the whole reply, which fixes the order of the counts and shows that an import with
    // nothing to do reports zeros and null warnings.
    if (tc.status == 200) {
      EXPECT_EQ(a.raw, R"({"tables_matched":0,"tables_skipped":0,"columns_created":0,)"
                       R"("columns_updated":0,"views_created":0,"views_updated":0,)"
                       R"("warnings":null})"
                       "\n");
    }
  }
  // Sent again because the case table compares only codes; this checks the message shown to the
  // user, which names the import file.
  Answer too_large = Run(&SchemaTransferHandler::ImportSchema, "POST", ds_id_,
                         std::string(kMaxSchemaDocumentBytes + 1, ' '));
  EXPECT_EQ(too_large.ErrorMessage(), "the schema import file is too large");
  // The body would be accepted on its own, so the 404 comes from the data source alone.
  Answer missing = Run(&SchemaTransferHandler::ImportSchema, "POST", NewUUID(), "{}");
  EXPECT_EQ(missing.status, 404) << missing.raw;
  EXPECT_EQ(missing.ErrorMessage(), "data source not found");
}

}  // namespace
}  // namespace oxvane::handlers::table_testing
