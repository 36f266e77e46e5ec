// Catalogue synchronisation of a large database: 500 tables with 20 columns
// each (10,000 columns), a primary key, a foreign key and an index per table,
// read through the introspector and merged into a migrated metadata database.
// The SQLite catalogue is built in a temporary file; the PostgreSQL one in a
// schema of the server named by OXVANE_TEST_PG_URL (run the benchmark through
// scripts/with-test-dbs.sh; without a server that case is skipped).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "datasource/sync.h"
#include "lib/base/context.h"
#include "lib/base/random.h"
#include "lib/base/time.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sqlite.h"
#include "metastore/datasource_repo.h"
#include "metastore/db.h"
#include "metastore/meta_repo.h"
#include "testing/temp_dir.h"
#include "testing/test_dbs.h"

namespace oxvane::datasource {
namespace {

constexpr int kTables = 500;
constexpr int kColumnsPerTable = 20;

void Check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.message().c_str());
    std::abort();
  }
}

// CREATE TABLE statements of the generated catalogue; `q` is the table prefix
// (schema-qualified on PostgreSQL).
std::string CatalogueScript(const std::string& q) {
  std::string script;
  for (int t = 0; t < kTables; ++t) {
    script += fmt::format("CREATE TABLE {}t{} (id INTEGER PRIMARY KEY", q, t);
    for (int c = 1; c < kColumnsPerTable - 1; ++c) {
      script += fmt::format(", c{} {}", c,
                            c % 3 == 0   ? "TEXT"
                            : c % 3 == 1 ? "INTEGER"
                                         : "NUMERIC");
    }
    script += t == 0 ? ", parent_id INTEGER"
                     : fmt::format(", parent_id INTEGER REFERENCES {}t{} (id)", q, t - 1);
    script += fmt::format(");\nCREATE INDEX ix{} ON {}t{} (c1, c2);\n", t, q, t);
  }
  return script;
}

struct MetaFixture {
  oxvane::testing::TempDir dir;
  std::shared_ptr<sql::Db> meta;
  std::unique_ptr<metastore::MetaRepo> repo;
  std::unique_ptr<metastore::DataSourceRepo> sources;
  metastore::DataSource ds;

  explicit MetaFixture(std::string db_type) {
    auto opened = metastore::Open(dir.File("meta.db"));
    Check(opened.status(), "open meta db");
    meta = *opened;
    Check(metastore::Migrate(*meta), "migrate");
    repo = std::make_unique<metastore::MetaRepo>(meta);
    sources = std::make_unique<metastore::DataSourceRepo>(meta);
    ds.id = NewUUID();
    ds.name = "bench";
    ds.db_type = metastore::StoredDbType::FromText(db_type);
    ds.status = "pending";
    ds.created_at = ds.updated_at = NowText();
    Check(sources->Create(Context::Background(), ds), "create data source");
  }
};

void RunResync(benchmark::State& state, MetaFixture& f, const std::shared_ptr<sql::Db>& user) {
  const Context ctx = Context::Background();
  size_t columns = 0;
  datasource::StructureLocks locks;
  auto held = locks.Acquire(ctx, f.ds.id);
  Check(held.status(), "structure lock");
  for (auto _ : state) {
    auto r = ResyncDataSource(ctx, *f.repo, *f.sources, *held, user, f.ds);
    Check(r.status().ok() ? Status() : r.status(), "resync");
    columns = r->columns.size();
  }
  state.counters["columns"] = static_cast<double>(columns);
}

void BM_SyncSQLite(benchmark::State& state) {
  MetaFixture f("sqlite");
  sql::SqliteOptions o;
  o.path = f.dir.File("user.db");
  auto user = sql::OpenSqlite(o);
  Check(user.status(), "open user db");
  Check((*user)->ExecScript(Context::Background(), "BEGIN;\n" + CatalogueScript("") + "COMMIT;"),
        "build catalogue");
  RunResync(state, f, *user);
}
BENCHMARK(BM_SyncSQLite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SyncPostgres(benchmark::State& state) {
  auto pg = oxvane::testing::PgServerFromEnv();
  if (!pg) {
    state.SkipWithError(oxvane::testing::kNoPgServer);
    for (auto _ : state) {
    }
    return;
  }
  MetaFixture f("postgres");
  auto user = sql::OpenPostgres({.conninfo = pg->url, .pool = {}});
  Check(user.status(), "open postgres");
  // A database of its own, so the sync sees exactly the generated catalogue.
  const std::string db_name = oxvane::testing::UniqueName("syncbench");
  Check((*user)->ExecScript(Context::Background(), "CREATE DATABASE " + db_name), "create db");
  std::string url = pg->url;
  url.replace(url.find("/" + pg->database + "?"), pg->database.size() + 1, "/" + db_name);
  auto bench_db = sql::OpenPostgres({.conninfo = url, .pool = {}});
  Check(bench_db.status(), "open bench db");
  Check((*bench_db)->ExecScript(Context::Background(),
                                "BEGIN;\n" + CatalogueScript("public.") + "COMMIT;"),
        "build catalogue");
  RunResync(state, f, *bench_db);
  (*bench_db)->Close();
  (void)(*user)->ExecScript(Context::Background(), "DROP DATABASE " + db_name);
}
BENCHMARK(BM_SyncPostgres)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace oxvane::datasource

BENCHMARK_MAIN();
