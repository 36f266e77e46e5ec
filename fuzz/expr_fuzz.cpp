// Fuzzes the Expr engine: compiles the input and, when it compiles, runs it
// against a small environment under tight limits. Aborts when:
//   - a run returns a string or a collection larger than its budget allows;
//   - a run takes far longer than its step budget can explain.
// Crashes, leaks and unbounded allocations are caught by the sanitizer and
// libFuzzer's memory limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/expr/expr.h"

namespace {

using oxvane::expr::Kind;
using oxvane::expr::Value;

Value Env(std::string_view name) {
  if (name == "n") return Value::Int(7);
  if (name == "f") return Value::Float(2.5);
  if (name == "u") return Value::Uint(18446744073709551615ull);
  if (name == "s") return Value::String("h\xC3\xA4llo, world");
  if (name == "arr") return Value::Array({Value::Int(3), Value::Int(1), Value::String("x")});
  if (name == "m")
    return Value::Map({{"a", Value::Int(1)}, {"b", Value::Array({Value::Bool(true)})}});
  return Value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  oxvane::expr::NameTable names;
  auto prog = oxvane::expr::Compile(text, names);
  if (!prog.ok()) return 0;
  std::vector<Value> slots;
  for (const auto& n : names.names()) slots.push_back(Env(n));
  oxvane::expr::Limits limits;
  limits.max_steps = 20'000;
  limits.max_bytes = 1 << 20;
  limits.max_elements = 50'000;
  oxvane::expr::Vm vm(limits);
  auto start = std::chrono::steady_clock::now();
  auto r = vm.Run(**prog, slots);
  auto took = std::chrono::steady_clock::now() - start;
  if (took > std::chrono::seconds(5)) std::abort();
  if (r.ok()) {
    // Values from the environment may be larger than the run's own budget only
    // by what the environment holds (a few elements).
    if (r->kind() == Kind::kString && r->as_string().size() > (1u << 20) + 64) std::abort();
    if (r->kind() == Kind::kArray && r->as_array().size() > 50'000 + 8) std::abort();
  }
  return 0;
}
