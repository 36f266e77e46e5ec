// The schema transfer of a data source with 50 tables of 20 physical columns,
// each with 5 formula columns (with display names) and 2 saved views: the
// export of the whole document, and an import of that document into a second
// data source with the same tables after the first import created everything
// (the path a repeated import takes: every column overlaid, every view
// overwritten), all in one metadata transaction.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_db.h"
#include "lib/base/context.h"
#include "lib/base/random.h"
#include "lib/json/record.h"
#include "metastore/formula_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/view_repo.h"
#include "schemadoc/export.h"
#include "schemadoc/import.h"

namespace oxvane::schemadoc {
namespace {

// These counts fix the size of the document: 50 tables with 20 physical and 5 formula columns
// each, so 1,250 exported columns. kTables also scales the items counter of both benchmarks.
constexpr int kTables = 50;
constexpr int kColumns = 20;
constexpr int kFormulas = 5;

using oxvane::bench::Check;

// The constructor fills source "a" completely and source "b" with the physical tables only, then
// exports "a" and imports the result into "b" once. Any failing step goes through Check, before
// anything is timed.
struct Fixture : oxvane::bench::MetaDb {
  Document doc;

  Fixture() {
    const Context ctx = Context::Background();
    metastore::MetaRepo meta(db);
    metastore::FormulaDefRepo formulas(db);
    metastore::ViewRepo views(db);
    // Both sources get the same table and column names but fresh UUIDs, so the two copies share
    // names, not ids.
    for (const char* ds : {"a", "b"}) {
      for (int t = 0; t < kTables; ++t) {
        const std::string table_id = NewUUID();
        Check(db->Exec(ctx,
                       "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, "
                       "created_at) VALUES (?, ?, 'public', ?, '2026-01-01T00:00:00Z')",
                       {sql::Text(table_id), sql::Text(ds), sql::Text("t" + std::to_string(t))})
                  .status());
        for (int i = 0; i < kColumns; ++i) {
          Check(db->Exec(
                      ctx,
                      "INSERT INTO meta_columns (id, meta_table_id, column_name, db_data_type, "
                      "ui_type, ordinal_position, is_nullable, is_primary_key, "
                      "is_foreign_key, field_kind, display_position, display_format, "
                      "format_config) VALUES (?, ?, ?, 'integer', 'number', ?, 1, ?, 0, "
                      "'physical', ?, 'plain', '{}')",
                      {sql::Text(NewUUID()), sql::Text(table_id),
                       sql::Text("c" + std::to_string(i)), int64_t{i}, int64_t{i == 0}, int64_t{i}})
                    .status());
        }
        // Only "a" gets formulas and views; "b" receives them through the import below. The
        // std::string makes this a comparison of text, where two const char* would compare
        // addresses.
        if (std::string(ds) != "a") continue;
        for (int f = 0; f < kFormulas; ++f) {
          metastore::MetaColumn c;
          c.id = NewUUID();
          c.meta_table_id = table_id;
          c.column_name = "f" + std::to_string(f);
          c.db_data_type = "virtual";
          c.ui_type = schema::UIType::kText;
          // Formula columns follow the physical ones, which hold positions 0 to 19: f0 gets 20 and
          // f4 gets 24.
          c.ordinal_position = c.display_position = kColumns + f;
          c.is_nullable = true;
          c.field_kind = metastore::FieldKind::kFormula;
          c.display_format = "plain";
          c.format_config = "{}";
          // The column is stored first because the display name and the formula definition both
          // refer to it by c.id.
          Check(meta.CreateComputedColumn(ctx, c));
          Check(meta.SetColumnDisplayName(ctx, c.id, "Formula " + std::to_string(f)));
          Check(formulas.Create(ctx, {.id = NewUUID(),
                                      .meta_column_id = c.id,
                                      .expression = "c1 * 2 + c2",
                                      .referenced_meta_column_ids = {}}));
        }
        for (int v = 0; v < 2; ++v) {
          metastore::View view;
          view.meta_table_id = table_id;
          view.name = "view " + std::to_string(v);
          view.position = v;
          view.sorts = std::vector<query::SortSpec>{{"c1", v == 1}};
          view.summaries = std::map<std::string, std::string>{{"c2", "SUM"}};
          Check(views.Create(ctx, std::move(view)).status());
        }
      }
    }
    // The status is checked before the document is moved out of the result.
    Result<Document> exported = Exporter(db).Export(ctx, "a");
    Check(exported.status());
    doc = std::move(*exported);
    Importer importer({.meta_db = db});
    // This untimed import creates the 250 formula columns and 100 views in "b", so that even the
    // first timed import finds them there.
    Check(importer.Import(ctx, "b", doc).status());
  }
};

Fixture& Shared() {
  // Built on the first call and never destroyed, so the reference stays valid until the process
  // ends, and both benchmarks use one database.
  static Fixture* f = new Fixture();
  return *f;
}

void BM_Export(benchmark::State& state) {
  Fixture& f = Shared();
  const Exporter exporter(f.db);
  const Context ctx = Context::Background();
  for (auto _ : state) {
    Result<Document> doc = exporter.Export(ctx, "a");
    if (!doc.ok()) {
      state.SkipWithError(doc.status().message().c_str());
      break;
    }
    // Turning the document into JSON is part of the measured time, and DoNotOptimize keeps the
    // unused text from being dropped.
    benchmark::DoNotOptimize(json::Write(*doc));
  }
  // An item is one table: 10 iterations count as 500 items.
  state.SetItemsProcessed(state.iterations() * kTables);
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);

void BM_ImportAgain(benchmark::State& state) {
  Fixture& f = Shared();
  Importer importer({.meta_db = f.db});
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // Nothing is reset between rounds; each import meets what the one before it left in "b".
    Result<ImportResult> r = importer.Import(ctx, "b", f.doc);
    // A warning also ends the run, so an import that reported problems is not counted as a normal
    // one. The warnings are read only when the result is ok.
    if (!r.ok() || r->warnings) {
      state.SkipWithError(r.ok() ? (*r->warnings)[0].c_str() : r.status().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kTables);
}
BENCHMARK(BM_ImportAgain)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace oxvane::schemadoc

BENCHMARK_MAIN();
