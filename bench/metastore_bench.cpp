// ListColumnsForTable runs on almost every record request (permission guard,
// record endpoints, computed-column evaluation) with no cache in front of it.
// This measures it for a 200-column table in a migrated metadata database on
// disk, beside a few other tables so the scan is not trivially small.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_db.h"
#include "lib/base/context.h"
#include "lib/base/random.h"
#include "metastore/db.h"
#include "metastore/meta_repo.h"

namespace oxvane::metastore {
namespace {

constexpr int kColumns = 200;
constexpr int kOtherTables = 20;
constexpr int kOtherColumns = 15;

using oxvane::bench::Check;

struct Fixture : oxvane::bench::MetaDb {
  std::string table_id;

  Fixture() {
    const Context ctx = Context::Background();
    MetaRepo repo = MetaRepo(db);
    auto add_table = [&](const std::string& name, int columns) {
      std::string id = NewUUID();
      auto res = db->Exec(ctx,
                          "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, "
                          "created_at) VALUES (?, 'ds', 'public', ?, '2026-01-01T00:00:00Z')",
                          {sql::Text(id), sql::Text(name)});
      Check(res.status());
      for (int i = 0; i < columns; ++i) {
        MetaColumn c;
        c.id = NewUUID();
        c.meta_table_id = id;
        c.column_name = "column_" + std::to_string(i);
        c.db_data_type = "character varying(255)";
        c.ui_type = schema::UIType::kText;
        c.ordinal_position = i + 1;
        c.is_nullable = i % 2 == 0;
        c.default_value = i % 3 == 0 ? std::optional<std::string>("''::text") : std::nullopt;
        c.field_kind = metastore::FieldKind::kPhysical;
        c.display_position = kColumns - i;
        c.format_config = R"({"decimals":2,"prefix":"EUR"})";
        if (i % 10 == 0) c.display_name = "Shown " + std::to_string(i);
        Check(repo.CreateComputedColumn(ctx, c));
      }
      return id;
    };
    for (int t = 0; t < kOtherTables; ++t) add_table("other_" + std::to_string(t), kOtherColumns);
    table_id = add_table("wide", kColumns);
  }
};

void BM_ListColumnsForTable_200(benchmark::State& state) {
  static Fixture fixture;  // built once, shared by every run
  MetaRepo repo = MetaRepo(fixture.db);
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto cols = repo.ListColumnsForTable(ctx, fixture.table_id);
    if (!cols.ok() || cols->size() != kColumns) {
      state.SkipWithError("unexpected listing");
      break;
    }
    benchmark::DoNotOptimize(cols);
  }
  state.SetItemsProcessed(state.iterations() * kColumns);
}
BENCHMARK(BM_ListColumnsForTable_200);

}  // namespace
}  // namespace oxvane::metastore

BENCHMARK_MAIN();
