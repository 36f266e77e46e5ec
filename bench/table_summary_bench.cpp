// Rows per second through the shipped "table-summary" endpoint module: the
// module as the registry loads it from modules/endpoints, its "query_table"
// calls answered by a reader that serves synthetic rows of six columns (one
// of them 200 characters of text, one null on every other row), so the
// figure is the module's own cost: paging, copying the host's JSON and
// counting values, without a database. The module runs on its own thread,
// so the figures are wall-clock time.
//
//   build/bench/table_summary_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench_db.h"
#include "endpointmodule/registry.h"
#include "lib/base/log.h"

namespace oxvane::bench {
inline namespace table_summary_bench {

namespace fs = std::filesystem;

class SyntheticRows final : public endpointmodule::TableReader {
 public:
  explicit SyntheticRows(int64_t rows) : rows_(rows) {}
  Result<records::Records> Query(const Context&, const metastore::User*, std::string_view,
                                 const boost::json::object*, int64_t limit,
                                 int64_t offset) override {
    records::Records out;
    for (int64_t i = offset; i < rows_ && i < offset + limit; ++i) {
      records::Record r;
      r["id"] = i + 1;
      r["name"] = fmt::format("Record number {}", i + 1);
      r["amount"] = static_cast<double>(i) * 1.25;
      r["active"] = i % 2 == 0;
      r["note"] =
          i % 2 == 0 ? boost::json::value(nullptr) : boost::json::value("a \"quoted\" note");
      r["body"] = std::string(200, 'x');
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  const int64_t rows_;
};

void BM_TableSummary(benchmark::State& state) {
  log::SetSinkForTesting([](std::string_view) {});
  const fs::path dir = fs::path(OXVANE_MODULES_DIR) / "endpoints";
  SyntheticRows reader(state.range(0));
  endpointmodule::HostServices services;
  services.tables = &reader;
  auto registry = endpointmodule::Load(Context::Background(), dir.string(), services);
  Check(registry.status());
  auto match = (*registry)->Match("GET", "/table-summary/t");
  if (!match) {
    state.SkipWithError("table-summary is not loaded (build the modules first)");
    return;
  }
  const std::string input =
      R"({"method":"GET","path":"/table-summary/t","params":{"table_id":"t"},)"
      R"("query":{},"headers":{},"body":""})";
  const metastore::User caller{.id = "u", .role = metastore::Role::kAdmin};
  const std::string want = fmt::format("\"row_count\":{},", state.range(0));
  for (auto _ : state) {
    auto out = match->module->Call(Context::Background(), input, &caller);
    if (!out.ok() || out->find(want) == std::string::npos) {
      state.SkipWithError(out.ok() ? out->c_str() : out.status().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TableSummary)
    ->Arg(250)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace table_summary_bench
}  // namespace oxvane::bench

int main(int argc, char** argv) { return oxvane::bench::RunAndExitWithoutTeardown(argc, argv); }
