// One cell of a streamed record page written into the answer's text, per
// kind of value: what the record list pays per value once the driver has it.
// Threads show what a value costs while every core writes pages at once (a
// writer that took a process-wide lock would serialise them here).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "lib/sql/sql.h"
#include "records/record.h"

namespace oxvane {
namespace {

using Kind = sql::CellView::Kind;

sql::CellView CellOf(int kind) {
  switch (kind) {
    case 0:
      return {.kind = Kind::kTime,
              .time = SystemTime(std::chrono::nanoseconds(1'766'000'000'123'456'000))};
    case 1:
      return {.kind = Kind::kDouble, .d = 94.84};
    case 2:
      return {.kind = Kind::kInt, .i = 1'234'567};
    default:
      return {.kind = Kind::kText, .text = "Email and needs for attached."};
  }
}

void BM_AppendRecordCell(benchmark::State& state) {
  const sql::CellView cell = CellOf(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    records::AppendRecordCell(&out, cell);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(state.range(0) == 0   ? "time"
                 : state.range(0) == 1 ? "double"
                 : state.range(0) == 2 ? "integer"
                                       : "text");
}
BENCHMARK(BM_AppendRecordCell)->DenseRange(0, 3)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace oxvane

BENCHMARK_MAIN();
