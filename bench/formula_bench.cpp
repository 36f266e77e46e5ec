// Formula evaluation speed: the engine alone on one compiled expression (target:
// at least 2 million evaluations per second on one core), and EvaluateFormulas
// over a page of 100 records, which adds building each record's environment and
// writing the results.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "compute/formula.h"
#include "lib/expr/expr.h"

namespace oxvane {
namespace {

constexpr const char* kFormula = "IF(qty > 10, price * qty * 0.9, price * qty)";

expr::Value BenchIf(expr::Vm&, std::span<const expr::Value> args) {
  if (args.size() != 3 || args[0].kind() != expr::Kind::kBool) expr::Fail("IF: bad arguments");
  return args[0].as_bool() ? args[1] : args[2];
}
const expr::NativeFunction kIf{"IF", BenchIf};

void BM_CompiledFormula(benchmark::State& state) {
  expr::NameTable names;
  auto prog = expr::Compile(kFormula, names);
  if (!prog.ok()) {
    std::fprintf(stderr, "%s\n", prog.status().message().c_str());
    std::abort();
  }
  std::vector<expr::Value> slots(names.names().size());
  slots[static_cast<size_t>(names.Find("IF"))] = expr::Value::Func(&kIf);
  slots[static_cast<size_t>(names.Find("price"))] = expr::Value::Float(19.99);
  const auto qty = static_cast<size_t>(names.Find("qty"));
  expr::Vm vm;
  int64_t i = 0;
  for (auto _ : state) {
    slots[qty] = expr::Value::Int(i++ & 31);  // both branches taken
    auto r = vm.Run(**prog, slots);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompiledFormula);

// A page of 100 records through one formula; with `new_request` each page
// starts with an empty request cache, as each request does, and takes the
// compiled formula from the process's.
void EvaluateFormulasPage(benchmark::State& state, bool new_request) {
  std::vector<metastore::MetaColumn> columns(2);
  columns[0].column_name = "price";
  columns[0].ui_type = schema::UIType::kDecimal;
  columns[1].column_name = "qty";
  columns[1].ui_type = schema::UIType::kNumber;
  std::vector<metastore::FormulaDef> defs(1);
  defs[0].column_name = "total";
  defs[0].expression = kFormula;
  compute::Records page(100);
  for (size_t i = 0; i < page.size(); ++i) {
    page[i]["id"] = static_cast<int64_t>(i);
    page[i]["price"] = "19.99";  // decimals arrive as text
    page[i]["qty"] = static_cast<int64_t>(i % 32);
    page[i]["name"] = "item " + std::to_string(i);
  }
  std::optional<compute::FormulaCache> cache(std::in_place);
  for (auto _ : state) {
    compute::Records records = page;
    if (new_request) cache.emplace();
    Status st =
        compute::EvaluateFormulas(Context::Background(), columns, defs, records, nullptr, &*cache);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}

void BM_EvaluateFormulasPage(benchmark::State& state) { EvaluateFormulasPage(state, false); }
BENCHMARK(BM_EvaluateFormulasPage);

void BM_EvaluateFormulasPageNewRequest(benchmark::State& state) {
  EvaluateFormulasPage(state, true);
}
BENCHMARK(BM_EvaluateFormulasPageNewRequest);

}  // namespace
}  // namespace oxvane

BENCHMARK_MAIN();
