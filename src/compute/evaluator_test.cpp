// Apply over real databases: every computed kind on a page, the statements it
// sends, the module path, and the cases where a definition cannot be followed.
#include <gtest/gtest.h>

#include "compute/kinds.h"
#include "query/printed_key.h"
#include "testing/compute_fixture.h"
#include "testing/module_dir.h"
#include "testing/table_models.h"

namespace oxvane::compute {
namespace {

namespace bj = boost::json;
using testing::At;
using testing::Canonical;
using testing::LogCapture;
using testing::MapRegistry;
using testing::RecordingDb;
using testing::ScriptedModule;

class EvaluatorTest : public testing::ShopTest {
 protected:
  // A column added to a catalogued table after the fixture was stored.
  const metastore::MetaColumn& AddStoredColumn(
      const std::string& table_id, const std::string& name,
      metastore::FieldKind kind = metastore::FieldKind::kPhysical) {
    const metastore::MetaColumn& c = AddMetaColumn(table_id, name, kind);
    OX_EXPECT_OK(meta_->CreateComputedColumn(ctx_, c));
    return c;
  }

  // A formula column of `table_id` with its definition.
  void AddFormula(const std::string& table_id, const std::string& name,
                  const std::string& expression) {
    const metastore::MetaColumn& c =
        AddStoredColumn(table_id, name, metastore::FieldKind::kFormula);
    OX_EXPECT_OK(formula_defs_->Create(
        ctx_, {.id = NewUUID(), .meta_column_id = c.id, .expression = expression}));
  }

  // A multi-row INSERT of `n` rows made by `row(i)`.
  void InsertMany(const std::string& table, const std::string& columns, int n,
                  const std::function<std::string(int)>& row) {
    std::string sql = "INSERT INTO " + Q(table) + " (" + columns + ") VALUES ";
    for (int i = 0; i < n; ++i) sql += (i ? ", (" : "(") + row(i) + ")";
    Exec(sql);
  }
};

TEST_P(EvaluatorTest, EveryKindFillsThePage) {
  AttachFile("1", "b.png", "2026-01-01T10:00:00Z", true);
  AttachFile("1", "a.png", "2026-01-01T09:00:00Z", false);
  Records page = ReadRows(orders_);
  ASSERT_EQ(page.size(), 5u);
  OX_ASSERT_OK(ApplyOrders(page));

  const std::string format = R"({"display_format":"plain","format_config":{},"ui_type":"text"})";
  struct Case {
    size_t record;
    std::string key;
    std::string want;  // JSON text, compared with lists sorted
  };
  const Case cases[] = {
      {0, "city", R"("Bern")"},
      {1, "city", R"("Bern")"},
      {2, "city", "null"},
      {3, "city", "null"},  // customer 99 does not exist
      {4, "city", R"("Chur")"},
      {0, "line_count", "2"},
      {1, "line_count", "1"},
      {2, "line_count", "0"},
      {0, "line_sum", "6.5"},
      {1, "line_sum", "1.0"},
      {3, "line_sum", "0"},
      {0, "top_assignee", "12"},
      {1, "top_assignee", "10"},
      {2, "top_assignee", "null"},
      {0, "_fk_display", R"({"customer_id":"Ada","top_assignee":"Cy"})"},
      {1, "_fk_display", R"({"customer_id":"Ada","top_assignee":"Ada"})"},
      {2, "_fk_display", "<absent>"},
      {3, "_fk_display", "<absent>"},
      {4, "_fk_display", R"({"customer_id":null})"},
      {0, "_fk_display_format", "{\"customer_id\":" + format + ",\"top_assignee\":" + format + "}"},
      {4, "_fk_display_format", "{\"customer_id\":" + format + "}"},
      {0, "lines", R"([{"__pk":100,"amount":2.5},{"__pk":101,"amount":4.0}])"},
      {1, "lines", R"([{"__pk":102,"amount":1.0}])"},
      {2, "lines", "[]"},
      {0, "tags", R"([{"id":7,"label":"red"},{"id":8,"label":"7"}])"},
      // The same link stored twice is listed twice.
      {1, "tags", R"([{"id":9,"label":"blue"},{"id":9,"label":"blue"}])"},
      // A link whose target row is gone is not listed.
      {2, "tags", "[]"},
      {4, "tags", "[]"},
      {1, "files", "[]"},
  };
  for (const auto& c : cases) {
    auto want = json::Parse(c.want);
    std::string expected = want.ok() ? Canonical(*want) : c.want;
    EXPECT_EQ(At(page[c.record], c.key), expected) << "record " << c.record << " " << c.key;
  }
  // Files keep the order of their links, oldest first.
  const auto& files = page[0].at("files").as_array();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].at("original_filename"), "a.png");
  EXPECT_EQ(files[0].at("has_thumbnail"), false);
  EXPECT_EQ(files[1].at("has_thumbnail"), true);
  EXPECT_EQ(files[1].at("size_bytes"), 42);
  EXPECT_FALSE(files[1].as_object().contains("stored_key"));
}

TEST_P(EvaluatorTest, OneStatementPerColumnOverThePagesUniqueKeys) {
  Records page = ReadRows(orders_, "id IN (1, 2, 3)");  // customer keys 10, 10, null
  RecordingDb pool(*db_);
  OX_ASSERT_OK(ApplyOrders(page, nullptr, &pool));
  auto calls = pool.Calls();
  // lookup, three rollups, the foreign-key label, the MAX rollup's label, links,
  // child records.
  EXPECT_EQ(calls.size(), 8u);
  for (const auto& call : calls) {
    std::set<std::string> printed;
    for (const auto& a : call.args) printed.insert(query::PrintedKey(a));
    EXPECT_EQ(printed.size(), call.args.size()) << "repeated key in " << call.sql;
    if (call.sql.find(customers_) != std::string::npos &&
        call.sql.find("city") != std::string::npos) {
      ASSERT_EQ(call.args.size(), 1u) << call.sql;
      EXPECT_EQ(query::PrintedKey(call.args[0]), "10");
    }
  }
}

TEST_P(EvaluatorTest, PagesWithoutKeysSendNothing) {
  auto meta_pool = std::make_shared<RecordingDb>(*meta_db_);
  ::oxvane::testing::TableModelsOver models(meta_pool);
  metastore::AttachmentFileRepo files(meta_pool);
  Evaluator evaluator({models.meta, models.models, files, nullptr});
  RecordingDb pool(*db_);

  Records empty;
  OX_ASSERT_OK(ApplyOrders(empty, &evaluator, &pool));
  EXPECT_TRUE(meta_pool->Calls().empty()) << "an empty page reads no metadata";
  EXPECT_TRUE(pool.Calls().empty());

  Records page{Record{{"id", nullptr}, {"customer_id", nullptr}},
               Record{{"code", "no keys at all"}}};
  OX_ASSERT_OK(ApplyOrders(page, &evaluator, &pool));
  EXPECT_TRUE(pool.Calls().empty()) << pool.Calls().front().sql;
  for (const auto& r : page) {
    EXPECT_EQ(At(r, "city"), "null");
    EXPECT_EQ(At(r, "line_count"), "0");
    EXPECT_EQ(At(r, "line_sum"), "0");
    EXPECT_EQ(At(r, "top_assignee"), "null");
    EXPECT_EQ(At(r, "lines"), "[]");
    EXPECT_EQ(At(r, "tags"), "[]");
    EXPECT_EQ(At(r, "files"), "[]");
    EXPECT_EQ(At(r, "_fk_display"), "<absent>");
  }
}

// Keys match by value whatever kind the driver or a module gave them.
TEST_P(EvaluatorTest, KeysMatchAcrossKinds) {
  Exec("INSERT INTO " + Q(customers_) + " (id, name, city) VALUES (1000000, 'Mio', 'Oslo')");
  AttachFile("1000000", "big.png", "2026-01-01T09:00:00Z", false);
  Records page{
      Record{{"id", "1"}, {"customer_id", "10"}},
      Record{{"id", uint64_t{2}}, {"customer_id", 10.0}},
      Record{{"id", 1e6}, {"customer_id", 1e6}},
  };
  OX_ASSERT_OK(ApplyOrders(page));
  EXPECT_EQ(At(page[0], "city"), "\"Bern\"");
  EXPECT_EQ(At(page[1], "city"), "\"Bern\"");
  EXPECT_EQ(At(page[2], "city"), "\"Oslo\"");
  EXPECT_EQ(At(page[0], "line_count"), "2");
  EXPECT_EQ(At(page[1], "line_count"), "1");
  EXPECT_EQ(At(page[2], "_fk_display"), R"({"customer_id":"Mio"})");
  EXPECT_EQ(page[2].at("files").as_array().size(), 1u);
  EXPECT_EQ(page[0].at("tags").as_array().size(), 2u);
}

// A definition the database cannot follow leaves its column null (or empty)
// with one log line; the page and its other columns still answer.
TEST_P(EvaluatorTest, BrokenDefinitionsCostOnlyTheirColumn) {
  const auto& region = AddStoredColumn(customers_id_, "region");  // not in the table
  const auto& region_lookup = AddStoredColumn(orders_id_, "region", metastore::FieldKind::kLookup);
  OX_ASSERT_OK(lookup_defs_->Create(ctx_, {.id = NewUUID(),
                                           .meta_column_id = region_lookup.id,
                                           .fk_meta_column_id = Col(orders_id_, "customer_id").id,
                                           .target_meta_column_id = region.id}));
  const auto& median = AddStoredColumn(orders_id_, "line_median", metastore::FieldKind::kRollup);
  OX_ASSERT_OK(rollup_defs_->Create(ctx_, {.id = NewUUID(),
                                           .meta_column_id = median.id,
                                           .child_fk_meta_column_id = Col(lines_id_, "order_id").id,
                                           .target_meta_column_id = Col(lines_id_, "amount").id,
                                           .aggregate_fn = "median"}));
  const auto& gone = AddStoredColumn(lines_id_, "gone");
  const auto& shown =
      AddStoredColumn(orders_id_, "broken_lines", metastore::FieldKind::kChildRecords);
  OX_ASSERT_OK(child_defs_->Create(
      ctx_, {.id = NewUUID(),
             .meta_column_id = shown.id,
             .child_fk_meta_column_id = Col(lines_id_, "order_id").id,
             .columns = {{.id = NewUUID(), .target_meta_column_id = gone.id}}}));
  LogCapture logs;
  Records page = ReadRows(orders_);
  OX_ASSERT_OK(ApplyOrders(page));
  for (const auto& r : page) {
    EXPECT_EQ(At(r, "region"), "null");
    EXPECT_EQ(At(r, "line_median"), "null");
    EXPECT_EQ(At(r, "broken_lines"), "[]");
  }
  EXPECT_EQ(At(page[0], "city"), "\"Bern\"");
  EXPECT_EQ(At(page[0], "line_count"), "2");
  EXPECT_EQ(page[0].at("lines").as_array().size(), 2u);
  EXPECT_EQ(logs.Matching("compute: lookup \"region\"").size(), 1u);
  auto median_lines = logs.Matching("compute: rollup \"line_median\"");
  ASSERT_EQ(median_lines.size(), 1u);
  EXPECT_NE(median_lines[0].find("unsupported aggregate function: \"median\""), std::string::npos);
  EXPECT_EQ(logs.Matching("compute: child records \"broken_lines\"").size(), 1u);
}

TEST_P(EvaluatorTest, ChildRowsAndLinksPerRecordAreCapped) {
  InsertMany(lines_, "id, order_id, amount, assignee_id", int(kMaxChildRowsPerRecord) + 5,
             [](int i) { return std::to_string(1000 + i) + ", 5, 1.0, NULL"; });
  InsertMany(order_tags_, "order_id, tag_id", int(kMaxLinksPerRecord) + 3,
             [](int) { return std::string("5, 7"); });
  Records page = ReadRows(orders_);
  OX_ASSERT_OK(ApplyOrders(page));
  EXPECT_EQ(page[4].at("lines").as_array().size(), kMaxChildRowsPerRecord);
  EXPECT_EQ(page[4].at("tags").as_array().size(), kMaxLinksPerRecord);
  // The aggregate still sees every child row.
  EXPECT_EQ(At(page[4], "line_count"), std::to_string(kMaxChildRowsPerRecord + 5));
}

// A module registered for a kind's own name computes that kind; a failing or
// malformed answer is logged and the column is computed natively.
TEST_P(EvaluatorTest, ModulesTakeOverTheirKindAndFallBack) {
  const size_t n = 5;
  auto repeat = [n](const std::string& entry) {
    std::string out = "{\"values\":[";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + entry;
    return out + "]}";
  };
  struct Case {
    std::string ui_type;
    std::string answer;
    std::string column;
    std::string want_first;  // the first record's value
    std::string log;         // expected fallback line part, or empty
  };
  const Case cases[] = {
      {"lookup", repeat("\"X\""), "city", "\"X\"", ""},
      {"lookup", R"({"values":["X"]})", "city", "\"Bern\"",
       "lookup module: evaluate_batch(\"city\"): module returned 1 values for 5 records "
       "(falling back to native evaluation for this column)"},
      {"lookup", "not json", "city", "\"Bern\"", "unmarshal response"},
      {"rollup", repeat("null"), "line_count", "0", ""},
      {"rollup", repeat("null"), "top_assignee", "null", ""},
      {"rollup", repeat("12"), "top_assignee", "12", ""},
      {"links", repeat(R"([{"id":1,"label":"L"}])"), "tags", R"([{"id":1,"label":"L"}])", ""},
      {"links", repeat("{}"), "tags", R"([{"id":7,"label":"red"},{"id":8,"label":"7"}])",
       "links module: evaluate_batch(\"tags\"): unmarshal value 0"},
      {"child_records", repeat("null"), "lines", "[]", ""},
      {"child_records", repeat(R"({"a":1})"), "lines",
       R"([{"__pk":100,"amount":2.5},{"__pk":101,"amount":4.0}])", "child_records module"},
      {"attachment",
       repeat(
           R"([{"id":"f","original_filename":"m.txt","mime_type":"text/plain","size_bytes":3,"has_thumbnail":false}])"),
       "files",
       R"([{"has_thumbnail":false,"id":"f","mime_type":"text/plain","original_filename":"m.txt","size_bytes":3}])",
       ""},
      {"attachment", repeat("7"), "files", "[]", "attachment module"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ui_type + " answering " + c.answer.substr(0, 60));
    ScriptedModule module({"evaluate_batch"},
                          [&](std::string_view, const bj::value&, modulehost::QueryProvider*) {
                            return Result<std::string>(c.answer);
                          });
    MapRegistry registry;
    registry.modules[c.ui_type] = &module;
    auto evaluator = MakeEvaluator(&registry);
    LogCapture logs;
    Records page = ReadRows(orders_);
    OX_ASSERT_OK(ApplyOrders(page, evaluator.get()));
    auto want = json::Parse(c.want_first);
    ASSERT_TRUE(want.ok()) << c.want_first;
    EXPECT_EQ(At(page[0], c.column), Canonical(*want));
    if (c.log.empty()) {
      EXPECT_TRUE(logs.Matching("module").empty()) << logs.Matching("module").front();
    } else {
      EXPECT_EQ(logs.Matching(c.log).size(), 1u);
    }
    ASSERT_FALSE(module.requests.empty());
    // One key per record, in page order, duplicates and nulls kept.
    const auto& keys = module.requests[0].at("fk_values").as_array();
    ASSERT_EQ(keys.size(), n);
    if (c.ui_type == "lookup") {
      EXPECT_EQ(json::Write(keys), "[10,10,null,99,11]");
    } else if (c.ui_type == "links" || c.ui_type == "attachment") {
      EXPECT_EQ(json::Write(keys), "[1,2,3,4,5]");
    }
  }
}

// The providers a module reads related rows through answer by printed key,
// each key once whatever kind it arrives as.
TEST_P(EvaluatorTest, ModuleProvidersReadRelatedRows) {
  // The first provider answer per module.
  std::map<std::string, std::string> got;
  auto reading = [&](std::string ui_type, bj::array ask) {
    return [&got, ui_type, ask](std::string_view, const bj::value& request,
                                modulehost::QueryProvider* provider) -> Result<std::string> {
      if (provider == nullptr) return Errorf("no provider");
      std::vector<bj::value> keys(ask.begin(), ask.end());
      auto values = provider->ReadKeyedValues(Context::Background(), keys);
      if (!values.ok()) return values.status();
      bj::object obj;
      for (const auto& [k, v] : *values) obj[k] = v;
      got.emplace(ui_type, Canonical(obj));
      bj::array out(request.at("fk_values").as_array().size());
      return json::Write(bj::object{{"values", out}});
    };
  };
  const bj::array scalar_keys{10, 10.0, nullptr, 1, 2.0};
  const bj::array list_keys{1, 1.0, nullptr};
  struct Case {
    std::string ui_type;
    bj::array ask;
    std::string want;
  };
  const Case cases[] = {
      {"lookup", scalar_keys, R"({"10":"Bern"})"},
      // line_count, the first rollup: the counts of orders 1 and 2.
      {"rollup", scalar_keys, R"({"1":2,"2":1})"},
      {"links", list_keys, R"({"1":[{"id":7,"label":"red"},{"id":8,"label":"7"}]})"},
      {"child_records", list_keys,
       R"({"1":[{"__pk":100,"amount":2.5},{"__pk":101,"amount":4.0}]})"},
  };
  for (const auto& c : cases) {
    ScriptedModule module({"evaluate_batch"}, reading(c.ui_type, c.ask));
    MapRegistry registry;
    registry.modules[c.ui_type] = &module;
    auto evaluator = MakeEvaluator(&registry);
    Records page = ReadRows(orders_);
    OX_ASSERT_OK(ApplyOrders(page, evaluator.get()));
    auto parsed = json::Parse(c.want);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(got[c.ui_type], Canonical(*parsed)) << c.ui_type;
  }
}

TEST_P(EvaluatorTest, TablesWithoutASingleKeyGetEmptyLists) {
  std::string pairs = Table("pairs");
  Exec("CREATE TABLE " + Q(pairs) + " (a " + IntType() + ", b " + IntType() + ")");
  std::string pairs_id = AddMetaTable(pairs);
  for (const char* name : {"a", "b"}) {
    metastore::MetaColumn& c = AddMetaColumn(pairs_id, name);
    c.is_primary_key = true;
    OX_ASSERT_OK(meta_->CreateComputedColumn(ctx_, c));
  }
  const auto& files_col = AddStoredColumn(pairs_id, "files", metastore::FieldKind::kAttachment);
  OX_ASSERT_OK(attachment_defs_->Create(ctx_, {.id = NewUUID(),
                                               .meta_column_id = files_col.id,
                                               .storage_backend = "local",
                                               .created_at = "2026-01-01T00:00:00Z"}));
  const auto& tagged = AddStoredColumn(pairs_id, "tagged", metastore::FieldKind::kLinks);
  const auto& back = AddStoredColumn(tags_id_, "pairs", metastore::FieldKind::kLinks);
  OX_ASSERT_OK(link_defs_->Create(ctx_, {.id = NewUUID(),
                                         .meta_table_a_id = tags_id_,
                                         .meta_column_a_id = back.id,
                                         .meta_table_b_id = pairs_id,
                                         .meta_column_b_id = tagged.id,
                                         .junction_meta_table_id = order_tags_id_,
                                         .junction_column_a_name = "tag_id",
                                         .junction_column_b_name = "order_id"}));
  Records page{Record{{"a", 1}, {"b", 2}}};
  OX_ASSERT_OK(evaluator_->Apply(ctx_, *db_, dialect_, *ModelOf(pairs_id), page,
                                 records::ReadsEveryTable()));
  EXPECT_EQ(At(page[0], "files"), "[]");
  EXPECT_EQ(At(page[0], "tagged"), "[]");
}

TEST_P(EvaluatorTest, MetadataFailuresEndTheWalkKeepingEarlierValues) {
  // Definitions that cannot be listed leave no model to evaluate by.
  ASSERT_TRUE(meta_db_->Exec(ctx_, "ALTER TABLE rollup_defs RENAME TO rollup_defs_away").ok());
  auto unread = models_->Get(ctx_, orders_id_);
  ASSERT_FALSE(unread.ok());
  EXPECT_NE(unread.status().message().find("rollup"), std::string::npos)
      << unread.status().message();
  ASSERT_TRUE(meta_db_->Exec(ctx_, "ALTER TABLE rollup_defs_away RENAME TO rollup_defs").ok());

  // The catalogue's columns can no longer be listed once the model is read:
  // the lookups ran, the MAX rollup (whose label lists the child table's
  // columns) ends the walk before the list kinds.
  std::shared_ptr<const records::TableModel> orders = ModelOf(orders_id_);
  ASSERT_TRUE(meta_db_->Exec(ctx_, "ALTER TABLE meta_columns RENAME TO meta_columns_away").ok());
  Records page = ReadRows(orders_);
  Status st = evaluator_->Apply(ctx_, *db_, dialect_, *orders, page, records::ReadsEveryTable());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("rollup"), std::string::npos) << st.message();
  EXPECT_EQ(At(page[0], "city"), "\"Bern\"");
  EXPECT_EQ(At(page[0], "lines"), "<absent>");
  EXPECT_EQ(At(page[0], "tags"), "<absent>");
}

// Formulas run after lookups and rollups and before the list kinds, so they see
// the former and not the latter.
TEST_P(EvaluatorTest, FormulasSeeLookupsAndRollupsOnly) {
  AddFormula(orders_id_, "tenfold", "line_count * 10");
  AddFormula(orders_id_, "where", "city ?? \"nowhere\"");
  AddFormula(orders_id_, "early", "tags == nil && lines == nil && files == nil");
  Records page = ReadRows(orders_);
  OX_ASSERT_OK(ApplyOrders(page));
  EXPECT_EQ(At(page[0], "tenfold"), "20");
  EXPECT_EQ(At(page[2], "tenfold"), "0");
  EXPECT_EQ(At(page[0], "where"), "\"Bern\"");
  EXPECT_EQ(At(page[2], "where"), "\"nowhere\"");
  EXPECT_EQ(At(page[0], "early"), "true");
  EXPECT_EQ(page[0].at("tags").as_array().size(), 2u);

  // A formula module sees the records as they stand at the formula step.
  bj::value seen;
  ScriptedModule module({"evaluate_batch"}, [&](std::string_view, const bj::value& request,
                                                modulehost::QueryProvider* provider) {
    EXPECT_EQ(provider, nullptr) << "formulas read no related rows";
    seen = request.at("records").at(0);
    bj::array values(request.at("records").as_array().size());
    return Result<std::string>(json::Write(bj::object{{"values", values}}));
  });
  MapRegistry registry;
  registry.modules["formula"] = &module;
  auto evaluator = MakeEvaluator(&registry);
  page = ReadRows(orders_);
  OX_ASSERT_OK(ApplyOrders(page, evaluator.get()));
  ASSERT_TRUE(seen.is_object());
  const auto& first = seen.as_object();
  EXPECT_EQ(first.at("city"), "Bern");
  EXPECT_EQ(first.at("line_count"), 2);
  for (const char* later : {"tags", "lines", "files"}) {
    EXPECT_FALSE(first.contains(later)) << later;
  }
  // The MAX rollup's label is there already; the foreign key's comes later.
  EXPECT_EQ(json::Write(first.at("_fk_display")), R"({"top_assignee":"Cy"})");
}

// A computed display column gives labels computed over the referenced rows.
TEST_P(EvaluatorTest, ComputedDisplayColumnsGiveLabels) {
  AddFormula(customers_id_, "badge", "(name ?? \"?\") + \" from \" + (city ?? \"?\")");
  OX_ASSERT_OK(meta_->SetDisplayColumn(ctx_, customers_id_, Col(customers_id_, "badge").id));
  AddFormula(tags_id_, "hashtag", "\"#\" + label");
  OX_ASSERT_OK(meta_->SetDisplayColumn(ctx_, tags_id_, Col(tags_id_, "hashtag").id));
  Records page = ReadRows(orders_);
  OX_ASSERT_OK(ApplyOrders(page));
  // The MAX rollup's label comes from stored display columns only.
  EXPECT_EQ(At(page[0], "_fk_display"), R"({"customer_id":"Ada from Bern"})");
  EXPECT_EQ(At(page[4], "_fk_display"), R"({"customer_id":"? from Chur"})");
  EXPECT_EQ(At(page[0], "tags"),
            Canonical(*json::Parse(R"([{"id":7,"label":"#red"},{"id":8,"label":"#7"}])")));

  // A links column as display column gives no label and no error.
  OX_ASSERT_OK(meta_->SetDisplayColumn(ctx_, tags_id_, Col(tags_id_, "orders").id));
  page = ReadRows(orders_);
  OX_ASSERT_OK(ApplyOrders(page));
  // Labels fall back to the keys.
  EXPECT_EQ(At(page[0], "tags"),
            Canonical(*json::Parse(R"([{"id":7,"label":7},{"id":8,"label":8}])")));
}

// Foreign keys whose target the catalogue no longer records: the kinds that
// follow them are null (rollups too, COUNT and SUM included) or empty, and no
// statement reaches the user database for them.
TEST_P(EvaluatorTest, ForeignKeysWithoutRecordedTargets) {
  for (const auto* c : {&Col(lines_id_, "order_id"), &Col(orders_id_, "customer_id")}) {
    auto r = meta_db_->Exec(ctx_, "UPDATE meta_columns SET fk_target_column = NULL WHERE id = ?",
                            {sql::Text(c->id)});
    ASSERT_TRUE(r.ok()) << r.status().message();
  }
  Records page = ReadRows(orders_);
  RecordingDb pool(*db_);
  OX_ASSERT_OK(ApplyOrders(page, nullptr, &pool));
  for (const auto& r : page) {
    for (const char* key : {"city", "line_count", "line_sum", "top_assignee"}) {
      EXPECT_EQ(At(r, key), "null") << key;
    }
    EXPECT_EQ(At(r, "lines"), "[]");
    EXPECT_EQ(At(r, "_fk_display"), "<absent>");
  }
  // What does not follow those keys still answers: the links of order 1.
  EXPECT_EQ(page[0].at("tags").as_array().size(), 2u);
  for (const auto& call : pool.Calls()) {
    EXPECT_EQ(call.sql.find(Id(customers_)), std::string::npos) << call.sql;
    EXPECT_EQ(call.sql.find(Id(lines_)), std::string::npos) << call.sql;
  }
}

// Child rows of a table keyed by two columns carry no "__pk"; a definition
// without chosen columns shows only "__pk"; a column chosen twice keeps its
// value; a child foreign key that references
// a unique code column instead of the key groups by the code.
TEST_P(EvaluatorTest, ChildRowShapesAndParentKeyColumns) {
  std::string parts = Table("parts");
  Exec("CREATE TABLE " + Q(parts) + " (order_code " + TextType() + ", n " + IntType() + ", qty " +
       IntType() + ", PRIMARY KEY (order_code, n))");
  Exec("INSERT INTO " + Q(parts) +
       " (order_code, n, qty) VALUES ('A', 1, 5), ('A', 2, 6), ('E', 1, 7), ('Z', 1, 8)");
  std::string parts_id = AddMetaTable(parts);
  metastore::MetaColumn& code_fk = AddMetaColumn(parts_id, "order_code");
  code_fk.is_primary_key = true;
  code_fk.is_foreign_key = true;
  code_fk.fk_target_table_id = orders_id_;
  code_fk.fk_target_column = "code";
  OX_ASSERT_OK(meta_->CreateComputedColumn(ctx_, code_fk));
  AddMetaColumn(parts_id, "n").is_primary_key = true;
  OX_ASSERT_OK(meta_->CreateComputedColumn(ctx_, Col(parts_id, "n")));
  const auto& qty = AddStoredColumn(parts_id, "qty");

  const auto& by_code = AddStoredColumn(orders_id_, "parts", metastore::FieldKind::kChildRecords);
  OX_ASSERT_OK(
      child_defs_->Create(ctx_, {.id = NewUUID(),
                                 .meta_column_id = by_code.id,
                                 .child_fk_meta_column_id = code_fk.id,
                                 .columns = {{.id = NewUUID(), .target_meta_column_id = qty.id}}}));
  const auto& keys_only =
      AddStoredColumn(orders_id_, "line_keys", metastore::FieldKind::kChildRecords);
  OX_ASSERT_OK(child_defs_->Create(ctx_, {.id = NewUUID(),
                                          .meta_column_id = keys_only.id,
                                          .child_fk_meta_column_id = Col(lines_id_, "order_id").id,
                                          .columns = {}}));
  // A column chosen twice keeps its value (a child row holds it once).
  const auto& repeated =
      AddStoredColumn(orders_id_, "repeated", metastore::FieldKind::kChildRecords);
  const std::string amount_id = Col(lines_id_, "amount").id;
  OX_ASSERT_OK(child_defs_->Create(
      ctx_,
      {.id = NewUUID(),
       .meta_column_id = repeated.id,
       .child_fk_meta_column_id = Col(lines_id_, "order_id").id,
       .columns = {{.id = NewUUID(), .target_meta_column_id = amount_id},
                   {.id = NewUUID(), .target_meta_column_id = amount_id},
                   {.id = NewUUID(), .target_meta_column_id = Col(lines_id_, "assignee_id").id},
                   {.id = NewUUID(), .target_meta_column_id = amount_id}}}));
  Records page = ReadRows(orders_);
  OX_ASSERT_OK(ApplyOrders(page));
  struct Case {
    size_t record;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {0, "repeated",
       R"([{"__pk":100,"amount":2.5,"assignee_id":11},{"__pk":101,"amount":4.0,"assignee_id":12}])"},
      {1, "repeated", R"([{"__pk":102,"amount":1.0,"assignee_id":10}])"},
      {0, "parts", R"([{"qty":5},{"qty":6}])"},  // order code A
      {1, "parts", "[]"},                        // B has no parts
      {4, "parts", R"([{"qty":7}])"},            // E
      {0, "line_keys", R"([{"__pk":100},{"__pk":101}])"},
      {1, "line_keys", R"([{"__pk":102}])"},
      {2, "line_keys", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(At(page[c.record], c.key), Canonical(*json::Parse(c.want)))
        << "record " << c.record << " " << c.key;
  }
}

// A links pair inside one table fills both of its columns, each from its own
// side of the junction table; a stored value under "_fk_display" that is no map
// gives way to the labels.
TEST_P(EvaluatorTest, LinksWithinOneTableAndAStoredLabelColumn) {
  std::string follows = Table("follows");
  Exec("CREATE TABLE " + Q(follows) + " (from_id " + IntType() + ", to_id " + IntType() + ")");
  Exec("INSERT INTO " + Q(follows) + " (from_id, to_id) VALUES (1, 2), (1, 3), (2, 3)");
  std::string follows_id = AddMetaTable(follows);
  AddStoredColumn(follows_id, "from_id");
  AddStoredColumn(follows_id, "to_id");
  const auto& next = AddStoredColumn(orders_id_, "next", metastore::FieldKind::kLinks);
  const auto& prev = AddStoredColumn(orders_id_, "prev", metastore::FieldKind::kLinks);
  OX_ASSERT_OK(link_defs_->Create(ctx_, {.id = NewUUID(),
                                         .meta_table_a_id = orders_id_,
                                         .meta_column_a_id = next.id,
                                         .meta_table_b_id = orders_id_,
                                         .meta_column_b_id = prev.id,
                                         .junction_meta_table_id = follows_id,
                                         .junction_column_a_name = "from_id",
                                         .junction_column_b_name = "to_id"}));
  Records page = ReadRows(orders_);
  page[0]["_fk_display"] = "stored text";
  OX_ASSERT_OK(ApplyOrders(page));
  // Orders have no display column: labels are the keys.
  struct Case {
    size_t record;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {0, "next", R"([{"id":2,"label":2},{"id":3,"label":3}])"},
      {0, "prev", "[]"},
      {1, "next", R"([{"id":3,"label":3}])"},
      {1, "prev", R"([{"id":1,"label":1}])"},
      {2, "next", "[]"},
      {2, "prev", R"([{"id":1,"label":1},{"id":2,"label":2}])"},
      {0, "_fk_display", R"({"customer_id":"Ada","top_assignee":"Cy"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(At(page[c.record], c.key), Canonical(*json::Parse(c.want)))
        << "record " << c.record << " " << c.key;
  }
}

// WebAssembly modules loaded from a module directory take over their kinds
// through the plug-in host; their JSON numbers match integer keys, and a module
// that fails leaves its kind to the native evaluation.
TEST_P(EvaluatorTest, LoadedModulesTakePartInApply) {
  oxvane::testing::TempDir root;
  // "fixed" answers every batch with [10, "b", null]; "failing" traps.
  for (const auto& [ui_type, wasm] :
       {std::pair{"lookup", "fixed"}, {"rollup", "fixed"}, {"links", "failing"}}) {
    modulehost::AddModule(root, ui_type, modulehost::ManifestJson(ui_type, ui_type), wasm);
  }
  auto registry = modulehost::MustLoad(root.path());
  ASSERT_TRUE(registry);
  auto evaluator = MakeEvaluator(registry.get());
  LogCapture logs;
  Records page = ReadRows(orders_, "id IN (1, 2, 3)");
  OX_ASSERT_OK(ApplyOrders(page, evaluator.get()));
  const bool pg = dialect_.name == "postgres";
  struct Case {
    size_t record;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {0, "city", "10.0"},
      {1, "city", R"("b")"},
      {2, "city", "null"},
      {2, "line_count", "0"},  // a rollup's null is its default
      {2, "top_assignee", "null"},
      // The MAX rollup's 10 (a JSON float) finds customer 10's label, where the
      // database takes the page's other maximum "b" as a key at all.
      {0, "_fk_display",
       pg ? R"({"customer_id":"Ada"})" : R"({"customer_id":"Ada","top_assignee":"Ada"})"},
      {1, "_fk_display", R"({"customer_id":"Ada"})"},
      {0, "tags", R"([{"id":7,"label":"red"},{"id":8,"label":"7"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(At(page[c.record], c.key), Canonical(*json::Parse(c.want)))
        << "record " << c.record << " " << c.key;
  }
  auto last = registry->Lookup("lookup")->Call("last", "");
  ASSERT_TRUE(last.ok()) << last.status().message();
  EXPECT_EQ(*last, R"({"fk_values":[10,10,null]})");
  EXPECT_EQ(logs.Matching("links module: evaluate_batch(\"tags\"): ").size(), 1u);
  EXPECT_TRUE(logs.Matching("lookup module").empty());
  // PostgreSQL refuses the text "b" as an integer key: the rollup keeps its
  // values and only goes without labels, the page still answers.
  EXPECT_EQ(logs.Matching("compute: labels of rollup \"top_assignee\"").size(), pg ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Databases, EvaluatorTest, ::testing::Values("sqlite", "postgres", "mysql"),
                         query::testdb::ParamName);

}  // namespace
}  // namespace oxvane::compute
