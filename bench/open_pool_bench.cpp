// What reaching a data source's pool costs a request once the pool is open:
// the steady state (the record unchanged since the pool opened), against the
// password decryption every request used to pay before the pool was found.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench_db.h"
#include "datasource/manager.h"
#include "datasource/open_pool.h"
#include "lib/base/context.h"
#include "lib/crypto/secret.h"
#include "testing/temp_dir.h"

namespace oxvane::datasource {
namespace {

using oxvane::bench::Must;

struct Fixture {
  oxvane::testing::TempDir dir;
  std::string key = std::string(32, 'k');
  Manager manager{std::chrono::seconds(10)};
  metastore::DataSource ds;

  Fixture() {
    std::ofstream(dir.File("user.db")).flush();
    ds.id = "ds";
    ds.db_type = sql::DbType::kSQLite;
    ds.file_path = dir.File("user.db");
    ds.encrypted_password = Must(crypto::EncryptSecret(key, "a password of some length"));
    Must(OpenPool(Context::Background(), manager, key, ds));
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// A request's way to the open pool of an unchanged record.
void BM_OpenPoolAlreadyOpen(benchmark::State& state) {
  Fixture& f = Shared();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto pool = OpenPool(ctx, f.manager, f.key, f.ds);
    if (!pool.ok()) std::abort();
    benchmark::DoNotOptimize(pool);
  }
}
BENCHMARK(BM_OpenPoolAlreadyOpen)->Unit(benchmark::kMicrosecond);

// The decryption that the steady state above no longer pays.
void BM_DecryptPassword(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    auto password = crypto::DecryptSecret(f.key, f.ds.encrypted_password);
    if (!password.ok()) std::abort();
    benchmark::DoNotOptimize(password);
  }
}
BENCHMARK(BM_DecryptPassword)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace oxvane::datasource

BENCHMARK_MAIN();
