// Fuzzes the template engine: parses the input as a template and, when it
// parses, renders it against a small context under tight limits. Aborts when:
//   - a render returns more than its output limit allows;
//   - a parse or render takes far longer than its bounds can explain.
// Crashes, leaks, stack overflows and unbounded allocations are caught by the
// sanitizer and libFuzzer's memory limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json.hpp>

#include "lib/json/json.h"
#include "lib/templ/templ.h"

namespace {

const boost::json::value& Context() {
  static const boost::json::value ctx = *oxvane::json::Parse(R"({
    "s": "h\u00e4llo <b>world</b> & 'you'", "n": 7, "f": -2.5, "u": 18446744073709551615,
    "t": true, "z": null, "when": "2026-03-05T14:07:09+01:00", "day": "2024-02-29",
    "l": [1, "two", [3, 4], {"k": "v"}, null],
    "d": {"a": 1, "b": [1, 2], "items": "x"},
    "html": "<p>a <i>b</i> c</p>", "md": "<em>safe</em>"
  })");
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string_view src(reinterpret_cast<const char*>(data), size);
  auto start = std::chrono::steady_clock::now();
  auto t = oxvane::templ::Template::Parse(src);
  if (!t.ok()) return 0;
  oxvane::templ::RenderOptions opt;
  opt.now = std::chrono::system_clock::time_point(std::chrono::seconds(1'780'000'000));
  opt.max_output_bytes = 1 << 16;
  opt.max_loop_iterations = 20'000;
  opt.max_built_bytes = 1 << 22;
  opt.safe_keys.insert("md");
  auto out = t->Render(Context(), opt);
  if (out.ok() && out->size() > opt.max_output_bytes) std::abort();
  if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) std::abort();
  return 0;
}
