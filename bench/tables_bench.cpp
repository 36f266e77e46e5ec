// Table structure paths that run on every request of their kind: the table
// answer of a wide table with computed columns as the server gives it
// (authentication, permission, metadata reads and JSON), the
// check of a saved view against it, a label format's configuration check, and
// the numbering of existing rows when an auto-number column is added.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "bench_server.h"
#include "lib/base/random.h"
#include "lib/sql/sqlite.h"
#include "metastore/formula_def_repo.h"
#include "metastore/meta_repo.h"
#include "tables/auto_number.h"
#include "tables/display_formats.h"
#include "tables/view_check.h"
#include "testing/temp_dir.h"

namespace oxvane::bench {
namespace {

constexpr int kColumns = 300;

// A table of kColumns columns, every tenth a formula, in the metadata
// database `db`.
struct WideTable {
  std::string table_id = NewUUID();
  std::vector<metastore::MetaColumn> list;

  explicit WideTable(const std::shared_ptr<sql::Db>& db) {
    const Context ctx = Context::Background();
    metastore::MetaRepo columns(db);
    Check(db->Exec(ctx,
                   "INSERT INTO data_sources (id, name, db_type, host, port, database, username, "
                   "encrypted_password, ssl_mode, file_path, status, created_at, updated_at) "
                   "VALUES ('ds', 'ds', 'sqlite', '', 0, '', '', '', '', '', 'ready', 'x', 'x')",
                   {})
              .status());
    Check(db->Exec(ctx,
                   "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, "
                   "created_at) VALUES (?, 'ds', 'main', 'wide', 'x')",
                   {sql::Text(table_id)})
              .status());
    metastore::FormulaDefRepo formulas(db);
    for (int i = 0; i < kColumns; ++i) {
      metastore::MetaColumn c;
      c.id = NewUUID();
      c.meta_table_id = table_id;
      c.column_name = fmt::format("col_{}", i);
      c.db_data_type = i % 10 == 9 ? "virtual" : "TEXT";
      c.ui_type = schema::UIType::kText;
      c.field_kind = i % 10 == 9 ? metastore::FieldKind::kFormula : metastore::FieldKind::kPhysical;
      c.ordinal_position = i;
      c.display_position = i;
      c.display_format = "label";
      c.format_config = R"({"colors":{"a":"red","b":"green"},"order":["b","a"]})";
      Check(columns.CreateComputedColumn(ctx, c));
      if (c.field_kind == metastore::FieldKind::kFormula) {
        Check(formulas.Create(ctx, {.id = NewUUID(),
                                    .meta_column_id = c.id,
                                    .expression = "col_0 + 1",
                                    .referenced_meta_column_ids = {list.front().id}}));
      }
      list.push_back(c);
    }
  }
};

// The table answer as the server gives it to an administrator.
void BM_TableAnswer(benchmark::State& state) {
  AdminServer server;
  WideTable t(server.meta.db);
  size_t bytes = 0;
  for (auto _ : state) {
    http::Request req = http::MakeRequest("GET", "/api/v1/tables/" + t.table_id, "");
    http::ResponseRecorder rec;
    server.Serve(req, rec);
    if (rec.code() != 200) Check(Status::Error("table answer: " + rec.body().substr(0, 400)));
    bytes = rec.body().size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TableAnswer)->Unit(benchmark::kMillisecond);

void BM_ViewCheck(benchmark::State& state) {
  MetaDb meta;
  WideTable t(meta.db);
  tables::ViewSettings view;
  std::vector<query::FilterNode> leaves;
  for (int i = 0; i < 50; ++i) {
    leaves.push_back(query::Leaf(fmt::format("col_{}", i * 3 % 9), query::FilterOp::kEq, i));
  }
  view.filters = query::And(leaves);
  for (int i = 0; i < 8; ++i) view.sorts.push_back({fmt::format("col_{}", i), i % 2 == 0});
  for (int i = 0; i < kColumns; ++i) view.columns.push_back({t.list[i].id, true});
  tables::ViewCheckInputs in{.table_id = t.table_id, .columns = t.list};
  for (auto _ : state) {
    auto checked = tables::ValidateViewSettings(view, in);
    if (!checked.ok()) std::abort();
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_ViewCheck)->Unit(benchmark::kMicrosecond);

void BM_LabelFormatConfig(benchmark::State& state) {
  std::string colors, order;
  for (int i = 0; i < 40; ++i) {
    colors += fmt::format("{}\"value {}\":\"#{:06x}\"", i ? "," : "", i, i * 4099);
    order += fmt::format("{}\"value {}\"", i ? "," : "", 39 - i);
  }
  const std::string raw = "{\"colors\":{" + colors + "},\"order\":[" + order + "]}";
  for (auto _ : state) {
    auto stored = tables::ValidateFormatConfig("label", raw);
    if (!stored.ok()) std::abort();
    benchmark::DoNotOptimize(stored);
  }
}
BENCHMARK(BM_LabelFormatConfig)->Unit(benchmark::kMicrosecond);

// A SQLite table of state.range(0) rows numbered from scratch on each run.
void BM_AutoNumberBackfill(benchmark::State& state) {
  testing::TempDir dir;
  sql::SqliteOptions o;
  o.path = dir.File("user.db");
  auto db = sql::OpenSqlite(o);
  if (!db.ok()) std::abort();
  const Context ctx = Context::Background();
  const query::Dialect dialect = *query::DialectFor("sqlite");
  const int64_t rows = state.range(0);
  if (!(*db)
           ->ExecScript(ctx,
                        fmt::format("CREATE TABLE t (k INTEGER PRIMARY KEY, n INTEGER);"
                                    "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                    "FROM r WHERE i < {}) INSERT INTO t (k) SELECT i * 7 FROM r",
                                    rows))
           .ok()) {
    std::abort();
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (!(*db)->ExecScript(ctx, "UPDATE t SET n = NULL").ok()) std::abort();
    state.ResumeTiming();
    auto next = tables::BackfillAutoNumberColumn(ctx, **db, dialect, "main", "t", "n", "k");
    if (!next.ok() || *next != rows + 1) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_AutoNumberBackfill)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace oxvane::bench

BENCHMARK_MAIN();
