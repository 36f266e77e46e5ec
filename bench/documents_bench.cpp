// Documents per second on the warm browser: a one-page invoice (a record of
// a dozen values, a Markdown note and a table of line items) filled into its
// template and printed to PDF, or captured as PNG, one render per iteration.
// The first render, which starts the browser, happens before timing.
//
//   build/bench/documents_bench --benchmark_filter=Invoice

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "documents/renderer.h"
#include "documents/subrequest_guard.h"
#include "documents/template_html.h"
#include "records/record.h"

namespace oxvane::bench {
inline namespace documents_bench {

// Placeholder names must match the keys that InvoiceRecord sets. The loop reads text, menge and
// preis from each element of Positionen, and the row number comes from the template engine's loop
// counter rather than from the data.
constexpr std::string_view kInvoice = R"(<!doctype html>
<html><head><style>
  body { font-family: sans-serif; margin: 2cm; }
  table { width: 100%; border-collapse: collapse; }
  td, th { border-bottom: 1px solid #ccc; padding: 4px; text-align: left; }
  .sum { font-weight: bold; text-align: right; }
</style></head><body>
<h1>Rechnung {{ Nummer }}</h1>
<p>{{ Kunde }}<br>{{ Strasse }}<br>{{ PLZ }} {{ Ort }}</p>
<p>Datum: {{ Datum|date:"d.m.Y" }} &middot; Fällig: {{ Faellig|date:"d.m.Y" }}</p>
<table><tr><th>Pos.</th><th>Leistung</th><th>Menge</th><th>Preis</th></tr>
{% for p in Positionen %}<tr><td>{{ forloop.counter }}</td><td>{{ p.text }}</td>
<td>{{ p.menge }}</td><td>{{ p.preis|floatformat:2 }} €</td></tr>{% endfor %}
</table>
<p class="sum">Summe: {{ Summe|floatformat:2 }} €</p>
<div>{{ Notiz }}</div>
</body></html>)";

// Builds the same values on each call, so the PDF and PNG runs render identical input.
records::Record InvoiceRecord() {
  records::Record r;
  r["Nummer"] = "2026-0042";
  r["Kunde"] = "Muster & Söhne GmbH";
  r["Strasse"] = "Hauptstraße 1";
  r["PLZ"] = "12345";
  r["Ort"] = "Musterstadt";
  r["Datum"] = "2026-12-16T09:00:00Z";
  r["Faellig"] = "2027-01-15T09:00:00Z";
  boost::json::array items;
  double sum = 0;
  for (int i = 1; i <= 8; ++i) {
    // Prices rise with the position, so row 3 costs 58.5. The eight rows add up to 19.5 * 36 =
    // 702, which becomes Summe.
    double price = 19.5 * i;
    sum += price;
    items.push_back(boost::json::object{
        {"text", "Leistung " + std::to_string(i)}, {"menge", i}, {"preis", price}});
  }
  r["Positionen"] = std::move(items);
  r["Summe"] = sum;
  r["Notiz"] = "Zahlbar **ohne Abzug** innerhalb von 30 Tagen.\n\nVielen Dank!";
  return r;
}

// Members are built in declaration order and destroyed in reverse: the guard exists before the
// renderer is given it and goes away after it.
struct Warm {
  documents::SubrequestGuard guard;
  // Optional because the renderer can only be built in the constructor body, once an executable
  // has been found.
  std::optional<documents::Renderer> renderer;
  records::Record record = InvoiceRecord();
  // Fields whose text RenderHTML treats as Markdown; the name must be a key of the record.
  std::set<std::string, std::less<>> markdown{"Notiz"};

  Warm() {
    std::optional<std::string> exe = documents::DetectChromiumExecutable();
    if (!exe) {
      std::fprintf(stderr, "documents_bench: no chromium\n");
      std::exit(1);
    }
    renderer.emplace(documents::Renderer::Options{.executable = exe}, guard);
  }
};

// Built on first use and then reused by both benchmarks, so the browser's start is paid once per
// process.
Warm& Shared() {
  static Warm w;
  return w;
}

void RenderInvoice(benchmark::State& state, std::string_view format) {
  Warm& w = Shared();
  // Fills the template and renders the result, so both steps are timed. Returns the size of the
  // file, or 0 after marking the run as skipped with the error text.
  auto once = [&]() -> size_t {
    Result<std::string> html = documents::RenderHTML(kInvoice, w.record, w.markdown);
    if (!html.ok()) {
      state.SkipWithError(html.status().message().c_str());
      return 0;
    }
    Result<documents::RenderedFile> file =
        w.renderer->RenderToFile(Context::Background(), *html, format);
    if (!file.ok()) {
      state.SkipWithError(file.status().message().c_str());
      return 0;
    }
    return file->bytes.size();
  };
  if (once() == 0) return;  // starts the browser
  size_t bytes = 0;
  for (auto _ : state) bytes += once();
  // A rate is divided by the measured time: 50 renders in 5 seconds report 10.
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_InvoicePdf(benchmark::State& state) { RenderInvoice(state, "pdf"); }
void BM_InvoicePng(benchmark::State& state) { RenderInvoice(state, "png"); }
// Wall time is needed because the browser works in processes of its own, whose CPU time would not
// show up in this one's.
BENCHMARK(BM_InvoicePdf)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_InvoicePng)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace documents_bench
}  // namespace oxvane::bench

BENCHMARK_MAIN();
