// The record routes over computed columns, with a stand-in evaluator that
// fills a formula column "total" as twice "qty": the in-memory path for
// formula filters and sorts, summaries over computed columns, and the export.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/route.h"
#include "api/tables/record_export_handler.h"
#include "api/tables/record_handler.h"
#include "auth/context.h"
#include "lib/base/work_gate.h"
#include "lib/http/server.h"
#include "lib/http/testing.h"
#include "testing/http_client.h"
#include "testing/records_fixture.h"
#include "testing/table_models.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace oxvane::handlers::records_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class DoubleQty : public records::ComputedColumns {
 public:
  Status Apply(const Context& ctx, sql::Db&, const query::Dialect&, const records::TableModel&,
               records::Records& rs, const records::TableReadAccess&) const override {
    ++applied;
    if (fail_from > 0 && applied >= fail_from) return Status::Error("evaluator gave up");
    if (slow) {
      // Works until its context ends, or for 5 s at most.
      for (int i = 0; i < 5000 && !ctx.Done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      OX_RETURN_IF_ERROR(ctx.Err());
    }
    for (auto& r : rs) {
      const json::Value* q = r.if_contains("qty");
      r["total"] = q != nullptr && q->is_int64() ? json::Value(q->get_int64() * 2) : json::Value();
      if (pad > 0) r["total"] = std::string(pad, 'x');
    }
    return Status();
  }
  Result<query::FilterNode> ResolveFilters(const Context&, sql::Db&, const query::Dialect&,
                                           const records::TableModel&, query::FilterNode filter,
                                           const records::TableReadAccess&) const override {
    return filter;
  }
  mutable int applied = 0;
  int fail_from = 0;  // the call from which Apply fails; 0: never
  bool slow = false;
  size_t pad = 0;  // a text of this length in place of the number
};

class ComputedRecordsTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    UserExec("CREATE TABLE " + Q("items") + " (id INTEGER PRIMARY KEY, qty INTEGER)");
    Created("items");
    UserExec("INSERT INTO " + Q("items") +
             " (id, qty) VALUES (1, 4), (2, 9), (3, NULL), (4, 6), "
             "(5, 9)");
    table_ = Sync()["items"];
    metastore::MetaColumn total;
    total.id = NewUUID();
    total.meta_table_id = table_;
    total.column_name = "total";
    total.db_data_type = "virtual";
    total.ui_type = schema::UIType::kNumber;
    total.field_kind = metastore::FieldKind::kFormula;
    total.is_nullable = true;
    total.ordinal_position = total.display_position = 10;
    r_ = std::make_unique<Repos>(db_);
    OX_ASSERT_OK(r_->meta.CreateComputedColumn(ctx_, total));
    pools_ = datasource::NewManager(std::chrono::seconds(10));
    sources_ = std::make_unique<datasource::Sources>(
        datasource::Sources::Deps{.data_sources = r_->ds, .manager = *pools_, .enc_key = key_});
    store_ = std::make_unique<recordstore::RecordStore>(
        recordstore::RecordStore::Deps{.models = r_->models.models,
                                       .sources = *sources_,
                                       .auto_numbers = r_->autos,
                                       .computed = &computed_});
    handler_ = NewHandler(records::kInMemoryRowLimit);
    exporter_ = std::make_unique<RecordExportHandler>(
        RecordExportHandler::Deps{.store = *store_, .views = r_->views});
  }
  std::unique_ptr<RecordHandler> NewHandler(
      int64_t in_memory_row_limit, size_t in_memory_bytes = records::kInMemoryBytes,
      std::chrono::milliseconds in_memory_time_limit = records::kInMemoryTimeLimit,
      WorkGate* in_memory_turns = nullptr) {
    return std::make_unique<RecordHandler>(
        RecordHandler::Deps{.store = *store_,
                            .views = r_->views,
                            .bounds = {.in_memory_row_limit = in_memory_row_limit,
                                       .in_memory_bytes = in_memory_bytes,
                                       .in_memory_time_limit = in_memory_time_limit,
                                       .in_memory_turns = in_memory_turns}});
  }
  void TearDown() override {
    if (pools_) (void)pools_->CloseAll();
    RecordsServerTest::TearDown();
  }

  Reply List(const std::string& query, Method<RecordHandler> fn = &RecordHandler::Records,
             RecordHandler* handler = nullptr,
             std::optional<std::chrono::milliseconds> client_leaves = std::nullopt) {
    return Call(handler != nullptr ? *handler : *handler_, fn, query, client_leaves);
  }
  Reply Export(const std::string& query) {
    return Call(*exporter_, &RecordExportHandler::ExportRecordsCSV, query, std::nullopt);
  }
  template <typename Handler>
  Reply Call(Handler& handler, Method<Handler> fn, const std::string& query,
             std::optional<std::chrono::milliseconds> client_leaves) {
    http::Request req = http::MakeRequest("GET", "/x?" + query);
    std::thread leaving;
    if (client_leaves) {
      leaving = std::thread([ctx = req.ctx, after = *client_leaves] {
        std::this_thread::sleep_for(after);
        ctx.Cancel();
      });
    }
    req.params["tableId"] = table_;
    auth::WithUser(req, admin_);
    http::ResponseRecorder rec;
    RunRoute(handler, fn, req, rec);
    if (leaving.joinable()) leaving.join();
    Reply r;
    r.status = rec.code();
    r.raw.body = rec.body();
    if (auto parsed = json::Parse(rec.body()); parsed.ok()) r.body = std::move(*parsed);
    return r;
  }

  // The repositories over the metadata file that SetUp opens.
  struct Repos {
    explicit Repos(const std::shared_ptr<sql::Db>& db)
        : meta(db),
          models(db),
          views(db),
          ds(db),
          links(db),
          autos(db),
          perms(db),
          group_perms(db) {}
    metastore::MetaRepo meta;
    testing::TableModelsOver models;
    metastore::ViewRepo views;
    metastore::DataSourceRepo ds;
    metastore::LinkDefRepo links;
    metastore::AutoNumberDefRepo autos;
    metastore::TablePermissionRepo perms;
    metastore::GroupTablePermissionRepo group_perms;
  };
  std::unique_ptr<Repos> r_;
  std::shared_ptr<datasource::Manager> pools_;
  std::unique_ptr<datasource::Sources> sources_;
  DoubleQty computed_;
  std::unique_ptr<recordstore::RecordStore> store_;
  std::unique_ptr<RecordHandler> handler_;
  std::unique_ptr<RecordExportHandler> exporter_;
  std::string table_;
};

TEST_P(ComputedRecordsTest, FormulaFiltersAndSortsRunInMemory) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    int64_t total, has_more;
  };
  for (const Case& c : std::vector<Case>{
           {"where=" + Enc(R"({"col":"total","op":"gt","val":10})"), {"2", "4", "5"}, 3, 0},
           {"where=" + Enc(R"({"col":"total","op":"lt","val":10})"), {"1", "3"}, 2, 0},
           {"sort=-total", {"2", "5", "4", "1", "3"}, 5, 0},
           {"sort=-total&limit=2&offset=1", {"5", "4"}, 5, 1},
           {"sort=total&offset=9", {}, 5, 0},
           {"sort=total&where=" + Enc(R"({"col":"qty","op":"neq","val":6})"),
            {"3", "1", "2", "5"},
            4,
            0},
       }) {
    SCOPED_TRACE(c.query);
    Reply r = List(c.query);
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_THAT(r.Column("id"), ElementsAreArray(c.ids));
    EXPECT_EQ(r.PageInfo("totalRows"), c.total);
    EXPECT_EQ(r.PageInfo("hasMore"), c.has_more);
    EXPECT_TRUE(r.Obj().at("groupCounts").is_null());
    EXPECT_TRUE(r.Obj().at("summary").as_object().empty());
  }
  Reply narrow = List("sort=-total&limit=1&fields=total");
  EXPECT_EQ(json::Write(narrow.Obj().at("records")), R"([{"total":18}])");

  Reply grouped = List("sort=total&group_by=qty");
  EXPECT_EQ(grouped.status, 400);
  EXPECT_EQ(grouped.Code(), "computed_filter_unsupported");
  Reply summed = List("where=" + Enc(R"({"col":"total","op":"gt","val":1})") +
                      "&summary=" + Enc(R"({"qty":"SUM"})"));
  EXPECT_EQ(summed.Code(), "computed_filter_unsupported");
  Reply by_formula = List("group_by=total");
  EXPECT_EQ(by_formula.Message(), "unknown group_by column: \"total\"");
}

TEST_P(ComputedRecordsTest, PagesSummariesAndExportCarryComputedValues) {
  Reply page = List("limit=2&summary=" + Enc(R"({"total":"SUM","qty":"MAX"})") +
                    "&where=" + Enc(R"({"col":"qty","op":"gt","val":4})"));
  ASSERT_EQ(page.status, 200) << page.raw.body;
  EXPECT_THAT(page.Column("total"), ElementsAre("18", "12"));
  EXPECT_EQ(Reply::Printed(page.Obj().at("summary").at("total")), "48");  // 18 + 12 + 18
  EXPECT_EQ(Reply::Printed(page.Obj().at("summary").at("qty")), "9");

  Reply csv = Export("");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.raw.body, "\xEF\xBB\xBFid,qty,total\n1,4,8\n2,9,18\n3,,\n4,6,12\n5,9,18\n");
  Reply bad = Export("sort=total");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Message(), "unknown sort column: \"total\"");
}

// The in-memory path reads the whole table; beyond its row limit it refuses
// instead of judging a part. A summary over a computed column reads the rows
// its filter keeps (here three) and refuses the same way when they are too
// many.
TEST_P(ComputedRecordsTest, InMemoryPathRefusesTablesOverItsRowLimit) {
  struct Case {
    int64_t limit;
    int status;
    std::string code, message;
    int summary_status;
    std::string summary;  // the value, or the error's message
  };
  for (const Case& c : std::vector<Case>{
           {5, 200, "", "", 200, "48"},
           {4, 400, "too_many_rows",
            "sorting or filtering by a formula column works on tables of at most 4 rows", 200,
            "48"},
           {2, 400, "too_many_rows",
            "sorting or filtering by a formula column works on tables of at most 2 rows", 400,
            "sorting or filtering by a formula column works on tables of at most 2 rows"},
       }) {
    SCOPED_TRACE(c.limit);
    std::unique_ptr<RecordHandler> h = NewHandler(c.limit);
    Reply sorted = List("sort=-total", &RecordHandler::Records, h.get());
    EXPECT_EQ(sorted.status, c.status) << sorted.raw.body;
    EXPECT_EQ(sorted.Code(), c.code);
    EXPECT_EQ(sorted.Message(), c.message);
    Reply summed = List("summary=" + Enc(R"({"total":"SUM"})") +
                            "&where=" + Enc(R"({"col":"qty","op":"gt","val":4})"),
                        &RecordHandler::Records, h.get());
    ASSERT_EQ(summed.status, c.summary_status) << summed.raw.body;
    if (c.summary_status == 200) {
      EXPECT_EQ(json::Write(summed.Obj().at("summary").at("total")), c.summary);
    } else {
      EXPECT_EQ(summed.Code(), "too_many_rows");
      EXPECT_EQ(summed.Message(), c.summary);
    }
    // Filters and sorts on stored columns never take that path.
    EXPECT_EQ(List("sort=-qty", &RecordHandler::Records, h.get()).status, 200);
  }
}

// It also keeps to a budget of bytes and of time: a table whose values would
// outgrow the one, or whose computing outlasts the other, is refused as too
// large; and when the client leaves, the work ends with the request.
TEST_P(ComputedRecordsTest, InMemoryPathKeepsToItsBytesAndTime) {
  computed_.pad = 300000;  // five records of 300 KB
  std::unique_ptr<RecordHandler> h = NewHandler(records::kInMemoryRowLimit, 1 << 20);
  Reply big = List("sort=-total", &RecordHandler::Records, h.get());
  EXPECT_EQ(big.status, 400) << big.raw.body.substr(0, 200);
  EXPECT_EQ(big.Code(), "too_many_rows");
  EXPECT_EQ(big.Message(),
            "sorting or filtering by a formula column works on tables of at most 1 MiB of values");
  computed_.pad = 0;
  EXPECT_EQ(List("sort=-total", &RecordHandler::Records, h.get()).status, 200);

  computed_.slow = true;
  h = NewHandler(records::kInMemoryRowLimit, records::kInMemoryBytes,
                 std::chrono::milliseconds(50));
  Reply slow = List("sort=-total", &RecordHandler::Records, h.get());
  EXPECT_EQ(slow.status, 400) << slow.raw.body;
  EXPECT_EQ(slow.Code(), "too_many_rows");
  EXPECT_EQ(slow.Message(),
            "sorting or filtering by a formula column took longer than 0.05 s on this table");
  // A summary over the formula gives up at the same time, the same way.
  Reply summed =
      List("fields=id&summary=" + Enc(R"({"total":"SUM"})"), &RecordHandler::Records, h.get());
  EXPECT_EQ(summed.status, 400) << summed.raw.body;
  EXPECT_EQ(summed.Code(), "too_many_rows");
  EXPECT_EQ(summed.Message(),
            "sorting or filtering by a formula column took longer than 0.05 s on this table");

  // Without a time limit to speak of, the client's going ends the work: the
  // evaluator sees the request's context end.
  h = NewHandler(records::kInMemoryRowLimit, records::kInMemoryBytes, std::chrono::hours(1));
  Reply gone = List("sort=-total", &RecordHandler::Records, h.get(), std::chrono::milliseconds(50));
  EXPECT_NE(gone.status, 200) << gone.raw.body;
  EXPECT_NE(gone.Code(), "too_many_rows");
  computed_.slow = false;
}

// However many requests sort by a formula at once, only as many as the gate
// has turns hold their tables in memory; the others wait within their time
// limit, and one whose limit passes first is refused as a slow table is.
TEST_P(ComputedRecordsTest, InMemoryRunsTakeTurnsProcessWide) {
  WorkGate turns(1);
  std::unique_ptr<RecordHandler> h = NewHandler(records::kInMemoryRowLimit, records::kInMemoryBytes,
                                                std::chrono::milliseconds(300), &turns);
  {
    Result<WorkGate::Pass> held = turns.Enter(ctx_);
    ASSERT_TRUE(held.ok());
    const std::vector<std::string> queries = {"sort=-total",
                                              "fields=id&summary=" + Enc(R"({"total":"SUM"})")};
    for (const std::string& query : queries) {
      SCOPED_TRACE(query);
      Reply waited = List(query, &RecordHandler::Records, h.get());
      EXPECT_EQ(waited.status, 400) << waited.raw.body;
      EXPECT_EQ(waited.Code(), "too_many_rows");
      EXPECT_EQ(waited.Message(),
                "sorting or filtering by a formula column took longer than 0.3 s on this table");
    }
    // A page that needs no turn is not held up by the one taken.
    EXPECT_EQ(List("sort=id", &RecordHandler::Records, h.get()).status, 200);
  }
  // Given back: the same requests are answered, and each gives its turn back.
  for (int i = 0; i < 3; ++i) {
    Reply sorted = List("sort=-total", &RecordHandler::Records, h.get());
    EXPECT_EQ(sorted.status, 200) << sorted.raw.body;
  }
  EXPECT_EQ(List("fields=id&summary=" + Enc(R"({"total":"SUM"})"), &RecordHandler::Records, h.get())
                .status,
            200);
}

// A summary is a total of the rows the filter keeps: one the database or the
// evaluator fails to compute fails the request rather than pass for "no
// value". The summaries the listing has no value for stay null: SUM or AVG
// over a column that is not numeric, and a links or attachment column; a name
// a saved view keeps of a column that is gone is left out.
TEST_P(ComputedRecordsTest, FailingSummariesFailTheRequestAndUndefinedOnesAreNull) {
  for (const auto& [kind, name] : std::vector<std::pair<std::string, std::string>>{
           {"links", "linked"}, {"attachment", "files"}}) {
    metastore::MetaColumn c;
    c.id = NewUUID();
    c.meta_table_id = table_;
    c.column_name = name;
    c.db_data_type = "virtual";
    c.ui_type = schema::ColumnUIType::FromText(kind);
    c.field_kind = metastore::StoredFieldKind::FromText(kind);
    c.is_nullable = true;
    c.ordinal_position = c.display_position = 20;
    OX_ASSERT_OK(r_->meta.CreateComputedColumn(ctx_, c));
  }
  EXPECT_EQ(MetaDb("UPDATE meta_columns SET ui_type = 'text' WHERE meta_table_id = '" + table_ +
                   "' AND column_name = 'id'"),
            "");
  metastore::View view;
  view.id = NewUUID();
  view.meta_table_id = table_;
  view.name = "totals";
  view.view_type = "grid";
  view.summaries =
      std::map<std::string, std::string>{{"gone", "SUM"}, {"linked", "COUNT"}, {"files", "COUNT"},
                                         {"id", "SUM"},   {"qty", "SUM"},      {"total", "MAX"}};
  view = Must(r_->views.Create(ctx_, view));
  Reply nulls = List("view=" + view.id);
  ASSERT_EQ(nulls.status, 200) << nulls.raw.body;
  std::string summary;  // MySQL sums to decimal text: compare the printed values
  for (const auto& kv : nulls.Obj().at("summary").as_object()) {
    summary += std::string(kv.key()) + "=" + Reply::Printed(kv.value()) + ";";
  }
  EXPECT_EQ(summary, "files=null;id=null;linked=null;qty=28;total=18;");

  struct Case {
    std::string name;
    std::string query;
    std::function<void()> arrange;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"evaluator fails", "fields=id&summary=" + Enc(R"({"total":"SUM"})"),
            [&] { computed_.fail_from = 1; }, "summary of total: evaluator gave up"},
           // The page reads only "id"; the summary names a column the table
           // lost since it was synchronised.
           {"database refuses", "fields=id&summary=" + Enc(R"({"qty":"MAX"})"),
            [&] {
              computed_.fail_from = 0;
              UserExec("ALTER TABLE " + Q("items") + " RENAME COLUMN qty TO amount");
            },
            ""},
       }) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Reply r = List(c.query);
    EXPECT_EQ(r.status, 502) << r.raw.body;
    EXPECT_EQ(r.Code(), "summary_failed");
    EXPECT_THAT(r.Message(), ::testing::StartsWith("summary of "));
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message);
    }
  }
}

// Once the first bytes of a CSV export are out, a failing page ends the
// connection: the client sees a broken download, never a shorter complete one.
TEST_P(ComputedRecordsTest, ExportFailingAfterTheFirstByteAbortsTheConnection) {
  std::string values;
  for (int id = 6; id < 2600; ++id) {
    if (!values.empty()) values += ",";
    values += fmt::format("({}, {})", id, id % 10);
  }
  UserExec("INSERT INTO " + Q("items") + " (id, qty) VALUES " + values);
  http::Server export_server([this](http::Request& req, http::ResponseWriter& w) {
    req.params["tableId"] = table_;
    auth::WithUser(req, admin_);
    RunRoute(*exporter_, &RecordExportHandler::ExportRecordsCSV, req, w);
  });
  OX_ASSERT_OK(export_server.Listen("127.0.0.1", 0));
  std::thread serving([&] { (void)export_server.Serve(); });

  struct Case {
    int fail_from;
    bool complete;
  };
  for (const Case& c : {Case{0, true}, Case{2, false}}) {
    SCOPED_TRACE(c.fail_from);
    computed_.applied = 0;
    computed_.fail_from = c.fail_from;
    auto client = testing::HttpClient::Connect(export_server.port());
    ASSERT_TRUE(client.ok()) << client.status().message();
    client->set_timeout(std::chrono::seconds(30));
    OX_ASSERT_OK(client->Send("GET", "/export", "", {"Connection: close"}));
    auto raw = client->ReadUntilClose();
    ASSERT_TRUE(raw.ok()) << raw.status().message();
    EXPECT_THAT(*raw, ::testing::StartsWith("HTTP/1.1 200 "));
    EXPECT_THAT(*raw, ::testing::HasSubstr("\xEF\xBB\xBFid,qty,total\n1,4,8\n"));
    EXPECT_EQ(::testing::Value(*raw, ::testing::EndsWith("\r\n0\r\n\r\n")), c.complete);
    EXPECT_EQ(raw->find("2599,9,18\n") != std::string::npos, c.complete);
  }
  export_server.Shutdown();
  serving.join();
}

INSTANTIATE_TEST_SUITE_P(Databases, ComputedRecordsTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing
