/*
 * Sets up a small, known set of data for each test, then lets the test run the evaluator over it
 * and compare what comes out. SetUp opens the metadata file, creates the user tables and then
 * catalogues them, and the last step needs the results of the first two. A test can load rows with
 * ReadRows, pass them to ApplyOrders and check fields with At, whose text does not depend on list
 * order. Scripted modules reach an evaluator through a MapRegistry given to MakeEvaluator, because
 * the default evaluator is built without a registry.
 */
#pragma once

// Test support (tests only): a user database of each kind (query::testdb)
// holding customers, orders, order lines, tags and their junction table, a
// migrated metadata store that catalogues them with computed columns of every
// kind, an evaluator over both, a pool that records the statements it runs,
// and a scripted field-type module.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "compute/evaluator.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/json/json.h"
#include "metastore/db.h"
#include "metastore/field_kind.h"
#include "modulehost/module.h"
#include "records/table_model.h"
#include "schema/ui_type.h"
#include "testing/log_capture.h"
#include "testing/meta_db.h"
#include "testing/query_databases.h"
#include "testing/recording_db.h"

namespace oxvane::compute::testing {

using ::oxvane::testing::LogCapture;
using ::oxvane::testing::RecordingDb;

namespace bj = boost::json;
using metastore::MetaColumn;

// A module whose answers a test scripts: `answer` gets the export, the request
// and the bound provider (null for Call) and returns the answer text.
class ScriptedModule : public modulehost::Module {
 public:
  using Answer = std::function<Result<std::string>(
      std::string_view export_name, const bj::value& request, modulehost::QueryProvider* provider)>;
  // `exports` feeds HasFunction and nothing else. The two call methods do not check it, so a call
  // to a name left out of the list still reaches `answer`.
  ScriptedModule(std::vector<std::string> exports, Answer answer)
      : exports_(std::move(exports)), answer_(std::move(answer)) {}

  const modulehost::Manifest& GetManifest() const override {
    ADD_FAILURE() << "the evaluator never reads a manifest";
    // The method must return a reference and there is no manifest to refer to, so the whole test
    // process ends here once the failure is recorded.
    std::abort();
  }
  bool HasFunction(std::string_view name) const override {
    return std::find(exports_.begin(), exports_.end(), name) != exports_.end();
  }
  Result<std::string> Call(std::string_view name, std::string_view input) override {
    return Run(name, input, nullptr);
  }
  Result<std::string> CallWithQueryProvider(const Context&, std::string_view name,
                                            std::string_view input,
                                            modulehost::QueryProvider& provider) override {
    return Run(name, input, &provider);
  }
  // The requests received, in order.
  std::vector<bj::value> requests;

 private:
  Result<std::string> Run(std::string_view name, std::string_view input,
                          modulehost::QueryProvider* provider) {
    // Input that is not valid JSON ends here with the parse error: it adds nothing to `requests`
    // and does not reach `answer_`.
    auto parsed = json::Parse(input);
    if (!parsed.ok()) return parsed.status();
    // Recorded before the answer is made, so a request that is answered with an error still
    // counts, and `requests` already includes the current one while `answer_` runs.
    requests.push_back(*parsed);
    return answer_(name, *parsed, provider);
  }
  std::vector<std::string> exports_;
  Answer answer_;
};

// Finds modules by field type without owning them. The pointers are raw, so a test must keep each
// module alive for as long as an evaluator may use this registry.
class MapRegistry : public modulehost::Registry {
 public:
  // The transparent comparator lets Lookup search with a string_view without first building a
  // std::string.
  std::map<std::string, modulehost::Module*, std::less<>> modules;
  modulehost::Module* Lookup(std::string_view ui_type) const override {
    auto it = modules.find(ui_type);
    return it == modules.end() ? nullptr : it->second;
  }
  std::vector<modulehost::Module*> Modules() const override {
    std::vector<modulehost::Module*> out;
    // Goes in key order, and a module registered under two field types appears twice.
    for (const auto& [k, m] : modules) out.push_back(m);
    return out;
  }
};

// The shop fixture. User tables (names made unique per test):
//   customers(id PK, name, city)    10 Ada/Bern, 11 NULL/Chur, 12 Cy/NULL
//   orders(id PK, customer_id, code) 1→10 A, 2→10 B, 3→NULL C, 4→99 D, 5→11 E
//   lines(id PK, order_id, amount, assignee_id)
//                                    100→1 2.5 @11, 101→1 4.0 @12, 102→2 1.0 @10
//   tags(id PK, label)              7 red, 8 "7", 9 blue
//   order_tags(order_id, tag_id)    1-7, 1-8, 2-9, 2-9, 3-50 (no tag 50)
// Catalogued with display columns customers.name and tags.label, foreign keys
// orders.customer_id, lines.order_id and lines.assignee_id, and on orders the
// computed columns city (lookup), line_count (COUNT), line_sum (SUM of amount),
// top_assignee (MAX of assignee_id), lines (child records showing amount),
// tags (links; "orders" on the tags side) and files (attachment).
class ShopTest : public query::testdb::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure inside the base SetUp only returns from that function, so it has
    // to be tested here before anything uses the database. The same holds after each step below,
    // whose ASSERT macros leave just the step itself.
    if (IsSkipped() || HasFatalFailure()) return;
    OpenMeta();
    if (HasFatalFailure()) return;
    CreateUserTables();
    if (HasFatalFailure()) return;
    Catalogue();
  }

  void OpenMeta() {
    std::error_code ec;
    // Each test works on its own copy of the migrated template, so its changes do not reach other
    // tests. Without an overwrite option copy_file reports an error if the target already exists,
    // so this can run once per test directory.
    std::filesystem::copy_file(metastore::MigratedTemplatePath(), dir_.File("meta.db"), ec);
    ASSERT_FALSE(ec) << ec.message();
    auto db = metastore::Open(dir_.File("meta.db"));
    ASSERT_TRUE(db.ok()) << db.status().message();
    meta_db_ = *db;
    meta_ = std::make_unique<metastore::MetaRepo>(meta_db_);
    formula_defs_ = std::make_unique<metastore::FormulaDefRepo>(meta_db_);
    lookup_defs_ = std::make_unique<metastore::LookupDefRepo>(meta_db_);
    rollup_defs_ = std::make_unique<metastore::RollupDefRepo>(meta_db_);
    link_defs_ = std::make_unique<metastore::LinkDefRepo>(meta_db_);
    child_defs_ = std::make_unique<metastore::ChildRecordsDefRepo>(meta_db_);
    attachment_defs_ = std::make_unique<metastore::AttachmentDefRepo>(meta_db_);
    files_ = std::make_unique<metastore::AttachmentFileRepo>(meta_db_);
    // Nothing kept: a definition a test adds is in the next model.
    models_ = std::make_unique<records::TableModels>(
        records::TableModelStores{.meta = *meta_,
                                  .lookups = *lookup_defs_,
                                  .rollups = *rollup_defs_,
                                  .formulas = *formula_defs_,
                                  .links = *link_defs_,
                                  .child_records = *child_defs_,
                                  .attachments = *attachment_defs_},
        nullptr);
    // The default evaluator has no module registry. A test that scripts a module builds a second
    // one with MakeEvaluator and passes it to ApplyOrders.
    evaluator_ = MakeEvaluator(nullptr);
  }

  std::unique_ptr<Evaluator> MakeEvaluator(const modulehost::Registry* modules) {
    // Dereferences the stores and the model source, so it may be called only after OpenMeta has
    // created them.
    return std::make_unique<Evaluator>(EvaluatorDeps{*meta_, *models_, *files_, modules});
  }

  // The table's model as it is stored now.
  std::shared_ptr<const records::TableModel> ModelOf(const std::string& table_id) {
    auto model = models_->Get(ctx_, table_id);
    EXPECT_TRUE(model.ok()) << model.status().message();
    // Success with a null model is treated as a failure too. The caller then gets an empty model
    // instead of null, because ApplyOrders dereferences the result at once.
    if (!model.ok() || *model == nullptr) {
      ADD_FAILURE() << "no model of table " << table_id;
      return std::make_shared<const records::TableModel>();
    }
    return *model;
  }

  std::string Q(const std::string& table) const {
    // Gives the table name quoted for the dialect and qualified with the test's schema, ready to
    // be joined into SQL text.
    return query::QuoteQualified(dialect_, schema_, table);
  }
  std::string Id(std::string_view ident) const { return dialect_.QuoteIdent(ident); }

  void CreateUserTables() {
    customers_ = Table("customers");
    orders_ = Table("orders");
    lines_ = Table("lines");
    tags_ = Table("tags");
    order_tags_ = Table("order_tags");
    // The type names come from the fixture so that the same CREATE statements work on each kind of
    // database.
    std::string i = IntType(), t = TextType(), r = RealType();
    Exec("CREATE TABLE " + Q(customers_) + " (id " + i + " PRIMARY KEY, name " + t + ", city " + t +
         ")");
    Exec("CREATE TABLE " + Q(orders_) + " (id " + i + " PRIMARY KEY, customer_id " + i + ", code " +
         t + ")");
    Exec("CREATE TABLE " + Q(lines_) + " (id " + i + " PRIMARY KEY, order_id " + i + ", amount " +
         r + ", assignee_id " + i + ")");
    Exec("CREATE TABLE " + Q(tags_) + " (id " + i + " PRIMARY KEY, label " + t + ")");
    // Has no primary key, which is what allows the pair (2, 9) to be inserted twice below.
    Exec("CREATE TABLE " + Q(order_tags_) + " (order_id " + i + ", tag_id " + i + ")");
    Exec("INSERT INTO " + Q(customers_) +
         " (id, name, city) VALUES (10, 'Ada', 'Bern'), (11, NULL, 'Chur'), (12, 'Cy', NULL)");
    // No foreign key is declared in the database itself, so order 4 can name customer 99, who does
    // not exist. The relations live only in the catalogue.
    Exec("INSERT INTO " + Q(orders_) +
         " (id, customer_id, code) VALUES (1, 10, 'A'), (2, 10, 'B'), (3, NULL, 'C'), "
         "(4, 99, 'D'), (5, 11, 'E')");
    Exec("INSERT INTO " + Q(lines_) +
         " (id, order_id, amount, assignee_id) VALUES (100, 1, 2.5, 11), (101, 1, 4.0, 12), "
         "(102, 2, 1.0, 10)");
    // Tag 8 has the label '7', which is also the text of another tag's id, so code that confuses
    // labels with keys gives a visibly different result.
    Exec("INSERT INTO " + Q(tags_) + " (id, label) VALUES (7, 'red'), (8, '7'), (9, 'blue')");
    Exec("INSERT INTO " + Q(order_tags_) +
         " (order_id, tag_id) VALUES (1, 7), (1, 8), (2, 9), (2, 9), (3, 50)");
  }

  std::string AddMetaTable(const std::string& name) {
    std::string id = NewUUID();
    // Written with plain SQL, under the fixed data source id 'ds'. A failed insert is a non-fatal
    // failure, so the id is still returned and setup carries on.
    auto r = meta_db_->Exec(ctx_,
                            "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, "
                            "created_at) VALUES (?, 'ds', ?, ?, '2026-01-01T00:00:00Z')",
                            {sql::Text(id), sql::Text(schema_), sql::Text(name)});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return id;
  }

  // Collects a column in `columns_` and returns a reference to that entry so the caller can set
  // key, display or foreign key flags. Nothing is stored yet: changes made through the reference
  // after StoreColumns has run do not reach the metadata store.
  MetaColumn& AddMetaColumn(const std::string& table_id, const std::string& name,
                            metastore::FieldKind kind = metastore::FieldKind::kPhysical) {
    MetaColumn c;
    c.id = NewUUID();
    c.meta_table_id = table_id;
    c.column_name = name;
    // Each physical column is recorded as INTEGER with a text field type, even name and amount, so
    // the catalogue does not mirror the real column types.
    c.db_data_type = kind == metastore::FieldKind::kPhysical ? "INTEGER" : "virtual";
    c.ui_type = schema::UIType::kText;
    c.field_kind = kind;
    // Taken before the push, so positions count from 0 in the order of the calls: on orders, id
    // gets 0, customer_id 1 and code 2.
    c.display_position = static_cast<int64_t>(columns_[table_id].size());
    c.is_nullable = true;
    columns_[table_id].push_back(c);
    return columns_[table_id].back();
  }
  // Stores every column collected by AddMetaColumn.
  void StoreColumns() {
    // Tables come in the order of their generated ids, not the order they were added; within a
    // table the columns keep their positions. A second call would try to create the earlier
    // columns again, so a column added by a test later must be stored on its own.
    for (const auto& [table, cols] : columns_) {
      for (const auto& c : cols) OX_ASSERT_OK(meta_->CreateComputedColumn(ctx_, c));
    }
  }
  // Searches the collected columns, not the store, so it knows only what went through
  // AddMetaColumn. The table id matters because names repeat: both customers and orders have a
  // "city".
  const MetaColumn& Col(const std::string& table_id, std::string_view name) {
    for (const auto& c : columns_[table_id]) {
      if (c.column_name == name) return c;
    }
    ADD_FAILURE() << "no column " << name;
    // A reference must be returned even when nothing matches, so a static empty column outlives
    // the call. Its id is empty, and the failure has already been recorded.
    static MetaColumn none;
    return none;
  }

  // Works in three stages: tables, then columns, then definitions. Columns carry the id of their
  // table, and definitions refer to columns by the ids AddMetaColumn generated.
  void Catalogue() {
    customers_id_ = AddMetaTable(customers_);
    orders_id_ = AddMetaTable(orders_);
    lines_id_ = AddMetaTable(lines_);
    tags_id_ = AddMetaTable(tags_);
    order_tags_id_ = AddMetaTable(order_tags_);

    AddMetaColumn(customers_id_, "id").is_primary_key = true;
    AddMetaColumn(customers_id_, "name").is_display_column = true;
    AddMetaColumn(customers_id_, "city");

    AddMetaColumn(orders_id_, "id").is_primary_key = true;
    // The reference stays usable while further columns are added, and its fields must be filled in
    // before StoreColumns below.
    MetaColumn& fk = AddMetaColumn(orders_id_, "customer_id");
    fk.is_foreign_key = true;
    fk.fk_target_table_id = customers_id_;
    fk.fk_target_column = "id";
    AddMetaColumn(orders_id_, "code");
    // Only "city" becomes a lookup; the other three are rollups and get their definitions from
    // AddRollup further down.
    for (const char* computed : {"city", "line_count", "line_sum", "top_assignee"}) {
      AddMetaColumn(orders_id_, computed,
                    std::string_view(computed) == "city" ? metastore::FieldKind::kLookup
                                                         : metastore::FieldKind::kRollup);
    }
    AddMetaColumn(orders_id_, "lines", metastore::FieldKind::kChildRecords);
    AddMetaColumn(orders_id_, "tags", metastore::FieldKind::kLinks);
    AddMetaColumn(orders_id_, "files", metastore::FieldKind::kAttachment);

    AddMetaColumn(lines_id_, "id").is_primary_key = true;
    MetaColumn& line_fk = AddMetaColumn(lines_id_, "order_id");
    line_fk.is_foreign_key = true;
    line_fk.fk_target_table_id = orders_id_;
    line_fk.fk_target_column = "id";
    AddMetaColumn(lines_id_, "amount");
    MetaColumn& assignee = AddMetaColumn(lines_id_, "assignee_id");
    assignee.is_foreign_key = true;
    assignee.fk_target_table_id = customers_id_;
    assignee.fk_target_column = "id";

    AddMetaColumn(tags_id_, "id").is_primary_key = true;
    AddMetaColumn(tags_id_, "label").is_display_column = true;
    // A link has a column on both sides, so tags needs one as well for the definition below to
    // name.
    AddMetaColumn(tags_id_, "orders", metastore::FieldKind::kLinks);
    AddMetaColumn(order_tags_id_, "order_id");
    AddMetaColumn(order_tags_id_, "tag_id");
    StoreColumns();
    if (HasFatalFailure()) return;

    // The lookup goes through customer_id to the customer's city: order 1 points at customer 10,
    // whose city is Bern. Order 3 has no customer and order 4 points at a missing one, which
    // covers both ways of finding nothing.
    OX_ASSERT_OK(
        lookup_defs_->Create(ctx_, {.id = NewUUID(),
                                    .meta_column_id = Col(orders_id_, "city").id,
                                    .fk_meta_column_id = Col(orders_id_, "customer_id").id,
                                    .target_meta_column_id = Col(customers_id_, "city").id}));
    AddRollup("line_count", "amount", "COUNT");
    AddRollup("line_sum", "amount", "SUM");
    AddRollup("top_assignee", "assignee_id", "MAX");
    OX_ASSERT_OK(child_defs_->Create(
        ctx_,
        {.id = NewUUID(),
         .meta_column_id = Col(orders_id_, "lines").id,
         .child_fk_meta_column_id = Col(lines_id_, "order_id").id,
         .columns = {{.id = NewUUID(), .target_meta_column_id = Col(lines_id_, "amount").id}}}));
    // Side a is orders and side b is tags. The junction columns are given by name, not by column
    // id, and must match the columns of order_tags in the database.
    OX_ASSERT_OK(link_defs_->Create(ctx_, {.id = NewUUID(),
                                           .meta_table_a_id = orders_id_,
                                           .meta_column_a_id = Col(orders_id_, "tags").id,
                                           .meta_table_b_id = tags_id_,
                                           .meta_column_b_id = Col(tags_id_, "orders").id,
                                           .junction_meta_table_id = order_tags_id_,
                                           .junction_column_a_name = "order_id",
                                           .junction_column_b_name = "tag_id"}));
    OX_ASSERT_OK(attachment_defs_->Create(ctx_, {.id = NewUUID(),
                                                 .meta_column_id = Col(orders_id_, "files").id,
                                                 .storage_backend = "local",
                                                 .created_at = "2026-01-01T00:00:00Z"}));
  }

  // Defines a rollup on orders over the rows of lines. `column` must be a catalogued column of
  // orders and `target` one of lines, since both are looked up with Col.
  void AddRollup(const std::string& column, const std::string& target, const std::string& fn) {
    OX_ASSERT_OK(
        rollup_defs_->Create(ctx_, {.id = NewUUID(),
                                    .meta_column_id = Col(orders_id_, column).id,
                                    .child_fk_meta_column_id = Col(lines_id_, "order_id").id,
                                    .target_meta_column_id = Col(lines_id_, target).id,
                                    .aggregate_fn = fn}));
  }

  // Adds only the metadata row of an attachment to an order's "files" field; no file is written
  // under the stored keys. The caller supplies `created_at`, so a test can fix the order of
  // several files.
  void AttachFile(const std::string& record_pk, const std::string& name,
                  const std::string& created_at, bool thumbnail) {
    metastore::AttachmentFile f;
    f.id = NewUUID();
    f.meta_column_id = Col(orders_id_, "files").id;
    f.record_pk = record_pk;
    f.original_filename = name;
    f.stored_key = "k/" + f.id;
    f.mime_type = "image/png";
    f.size_bytes = 42;
    // Left unset without a thumbnail, so tests can cover files with and without one.
    if (thumbnail) f.thumbnail_stored_key = "t/" + f.id;
    f.created_at = created_at;
    OX_ASSERT_OK(files_->Create(ctx_, f));
  }

  // The stored rows of a user table by id, as the record handlers read them.
  Records ReadRows(const std::string& table, const std::string& where = "") {
    Records out;
    // `where` is pasted in as raw SQL, so identifiers in it should be quoted with Id. The ordering
    // needs an id column, which order_tags does not have.
    auto rs = db_->Query(ctx_, "SELECT * FROM " + Q(table) +
                                   (where.empty() ? "" : " WHERE " + where) + " ORDER BY id");
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    if (!rs.ok()) return out;
    for (const auto& row : rs->rows) {
      Record r;
      for (size_t i = 0; i < rs->columns.size(); ++i)
        r[rs->columns[i]] = NormalizeDriverValue(row[i]);
      out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<MetaColumn> ColumnsOf(const std::string& table_id) {
    // Reads the store, unlike Col, so it also returns columns that a test stored without
    // AddMetaColumn.
    auto cols = meta_->ListColumnsForTable(ctx_, table_id);
    EXPECT_TRUE(cols.ok()) << cols.status().message();
    return cols.ok() ? *cols : std::vector<MetaColumn>{};
  }

  // Apply on a page of orders, through `pool` when given, for a caller who
  // reads the tables `access` lets them (every table when not given).
  Status ApplyOrders(Records& records, const Evaluator* evaluator = nullptr,
                     sql::Db* pool = nullptr, const records::TableReadAccess* access = nullptr) {
    // The model is fetched on each call, so definitions added since the last one count. The
    // temporary shared pointer lives until the end of the full expression and so keeps the model
    // alive while Apply runs.
    return (evaluator ? *evaluator : *evaluator_)
        .Apply(ctx_, pool ? *pool : *db_, dialect_, *ModelOf(orders_id_), records,
               access ? *access : records::ReadsEveryTable());
  }

  // Holds the metadata, while the inherited `db_` is the user database. Members are destroyed in
  // reverse order, so the evaluator goes first, then the models, then the repositories.
  std::shared_ptr<sql::Db> meta_db_;
  std::unique_ptr<metastore::MetaRepo> meta_;
  std::unique_ptr<metastore::FormulaDefRepo> formula_defs_;
  std::unique_ptr<metastore::LookupDefRepo> lookup_defs_;
  std::unique_ptr<metastore::RollupDefRepo> rollup_defs_;
  std::unique_ptr<metastore::LinkDefRepo> link_defs_;
  std::unique_ptr<metastore::ChildRecordsDefRepo> child_defs_;
  std::unique_ptr<metastore::AttachmentDefRepo> attachment_defs_;
  std::unique_ptr<metastore::AttachmentFileRepo> files_;
  std::unique_ptr<records::TableModels> models_;
  std::unique_ptr<Evaluator> evaluator_;

  // Deques: references handed out stay valid as columns are added.
  std::map<std::string, std::deque<MetaColumn>> columns_;
  // These are the real table names, made unique per test; the members on the next line hold the
  // catalogue ids of the same tables.
  std::string customers_, orders_, lines_, tags_, order_tags_;
  std::string customers_id_, orders_id_, lines_id_, tags_id_, order_tags_id_;
};

// The JSON text of a value with every list's entries sorted by their text, for
// comparing lists whose order the database does not fix.
inline std::string Canonical(const bj::value& v) {
  if (v.is_array()) {
    std::vector<std::string> parts;
    for (const auto& e : v.get_array()) parts.push_back(Canonical(e));
    // Entries are already canonical text here, so nested lists are settled first. The sort is by
    // text, not by number: [2,10] becomes [10,2]. Duplicates are kept, so a repeated link still
    // shows, but a test of list order cannot use this.
    std::sort(parts.begin(), parts.end());
    std::string out = "[";
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    std::vector<std::pair<std::string, std::string>> kv;
    for (const auto& [k, e] : v.get_object()) kv.emplace_back(std::string(k), Canonical(e));
    // Keys are sorted as well, so two objects built in a different order give the same text:
    // {"b":[2,1],"a":null} becomes {"a":null,"b":[1,2]}.
    std::sort(kv.begin(), kv.end());
    for (size_t i = 0; i < kv.size(); ++i) {
      out += (i ? "," : "") + json::Write(bj::string(kv[i].first)) + ":" + kv[i].second;
    }
    return out + "}";
  }
  return json::Write(v);
}

// The canonical text of record[key] ("<absent>" when missing).
inline std::string At(const Record& r, std::string_view key) {
  auto it = r.find(key);
  // A missing key and a null value stay distinct: the first gives <absent>, the second null. A
  // string value is written with its quotes, so it cannot be mistaken for the marker.
  return it == r.end() ? "<absent>" : Canonical(it->value());
}

}  // namespace oxvane::compute::testing
