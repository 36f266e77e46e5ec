// Field-type plug-in calls: a page of 100 records through a trivial
// "evaluate_batch" (JSON both ways, the module lock, the hand-off to the
// plug-in's thread and the kernel traffic), the cost of one instantiation (a
// plug-in's thread and engine context, compiling and instantiating), and of
// rebuilding an instance after a trap.

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "lib/base/log.h"
#include "lib/wasm/plugin.h"
#include "modulehost/exports.h"
#include "modulehost/registry.h"
#include "testing/temp_dir.h"
#include "testing/wasm_modules.h"

namespace oxvane {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NoRows : public modulehost::QueryProvider {
 public:
  Result<std::map<std::string, boost::json::value>> ReadKeyedValues(
      const Context&, const std::vector<boost::json::value>&) override {
    return std::map<std::string, boost::json::value>{};
  }
};

void BM_EvaluateBatch100Records(benchmark::State& state) {
  log::SetSinkForTesting([](std::string_view) {});
  testing::TempDir root;
  const std::string dir = root.File("lookup");
  fs::create_directories(dir);
  std::ofstream(dir + "/manifest.json")
      << R"({"id":"bench","ui_type":"lookup","host_api_version":1,"backend":{"entry":"m.wasm"}})";
  fs::copy_file(testing::TestModulePath("batch"), dir + "/m.wasm");
  auto registry = modulehost::Load(Context::Background(), root.path());
  if (!registry.ok()) {
    state.SkipWithError(registry.status().message().c_str());
    return;
  }
  modulehost::Module* module = modulehost::FindExport(registry->get(), "lookup", "evaluate_batch");
  boost::json::array keys;
  for (int i = 0; i < 100; ++i) keys.emplace_back(1000 + i);
  boost::json::object request{{"fk_values", keys}};
  NoRows provider;
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto values = modulehost::EvaluateBatch(*module, ctx, request, 100, &provider);
    if (!values.ok()) {
      state.SkipWithError(values.status().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(state.iterations());
  log::SetSinkForTesting(nullptr);
}
BENCHMARK(BM_EvaluateBatch100Records)->UseRealTime();

void BM_Instantiate(benchmark::State& state) {
  const std::string wasm = ReadFile(testing::TestModulePath("kit_c"));
  for (auto _ : state) {
    auto plugin = wasm::Plugin::Create(wasm, {.name = "bench"});
    if (!plugin.ok()) {
      state.SkipWithError(plugin.status().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(plugin);
    // Closing (joining the thread, destroying its engine context) is not part
    // of an instantiation.
    state.PauseTiming();
    plugin->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Instantiate)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What a failed call costs the next one: the trap, then a fresh instance of the
// compiled module in the plug-in's existing engine context.
void BM_TrapAndReinstantiate(benchmark::State& state) {
  auto plugin =
      wasm::Plugin::Create(ReadFile(testing::TestModulePath("misbehave")), {.name = "bench"});
  if (!plugin.ok()) {
    state.SkipWithError(plugin.status().message().c_str());
    return;
  }
  const Context ctx = Context::Background();
  for (auto _ : state) {
    if ((*plugin)->Call(ctx, "trap", "").ok()) {
      state.SkipWithError("the trap did not fail");
      return;
    }
    if (Status st = (*plugin)->Renew(); !st.ok()) {
      state.SkipWithError(st.message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_TrapAndReinstantiate)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace oxvane

BENCHMARK_MAIN();
