// Document templating speed: parsing and rendering a one-page invoice (30
// lines, filters, a macro, dates and number formats), the two steps each
// document render takes before the browser; and a typical Markdown cell to
// safe HTML.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "lib/markdown/markdown.h"
#include "lib/templ/templ.h"

namespace oxvane {
namespace {

constexpr const char* kInvoice = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Invoice {{ number }}</title>
<style>body{font-family:sans-serif} td.num{text-align:right}</style></head>
<body>
{% macro money(v) %}{{ v|floatformat:"2g" }} EUR{% endmacro %}
<h1>Invoice {{ number|upper }}</h1>
<p>{{ customer.name }}<br>{{ customer.street }}<br>{{ customer.city }}</p>
<p>Date: {{ issued|date:"j F Y" }} &middot; due {{ due|date:"D, d M Y" }}</p>
<table>
<tr><th>#</th><th>Item</th><th>Qty</th><th>Price</th><th>Total</th></tr>
{% for line in lines %}
<tr class="{% cycle 'odd' 'even' %}"><td>{{ forloop.counter }}</td><td>{{ line.item|truncatechars:40 }}</td>
<td class="num">{{ line.qty }}</td><td class="num">{{ money(line.price) }}</td>
<td class="num">{{ money(line.qty * line.price) }}</td></tr>
{% empty %}<tr><td colspan="5">No lines</td></tr>
{% endfor %}
</table>
<p>Total: <strong>{{ money(total) }}</strong>{% if paid %} (paid){% endif %}</p>
<div class="notes">{{ notes }}</div>
</body></html>)";

boost::json::value InvoiceContext() {
  boost::json::object ctx;
  ctx["number"] = "inv-2026-0042";
  ctx["customer"] = {
      {"name", "Muster & Co. <GmbH>"}, {"street", "Hauptstr. 1"}, {"city", "8000 Z\xC3\xBCrich"}};
  ctx["issued"] = "2026-12-16T08:00:00Z";
  ctx["due"] = "2027-01-15";
  boost::json::array lines;
  double total = 0;
  for (int i = 0; i < 30; ++i) {
    double price = 19.5 + i;
    lines.push_back({{"item", "Consulting hours, block " + std::to_string(i)},
                     {"qty", i % 5 + 1},
                     {"price", price}});
    total += (i % 5 + 1) * price;
  }
  ctx["lines"] = std::move(lines);
  ctx["total"] = total;
  ctx["paid"] = false;
  ctx["notes"] = "<p>Thank you for your <em>business</em>.</p>";
  return ctx;
}

void BM_InvoiceParse(benchmark::State& state) {
  for (auto _ : state) {
    auto t = templ::Template::Parse(kInvoice);
    if (!t.ok()) std::abort();
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_InvoiceParse);

void BM_InvoiceParseAndRender(benchmark::State& state) {
  boost::json::value ctx = InvoiceContext();
  templ::RenderOptions opt;
  opt.safe_keys.insert("notes");
  size_t bytes = 0;
  for (auto _ : state) {
    auto t = templ::Template::Parse(kInvoice);
    if (!t.ok()) std::abort();
    auto out = t->Render(ctx, opt);
    if (!out.ok()) {
      std::fprintf(stderr, "%s\n", out.status().message().c_str());
      std::abort();
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_InvoiceParseAndRender);

void BM_MarkdownCell(benchmark::State& state) {
  std::string md =
      "## Notes\n\nDelivery **within 10 days**, see [terms](https://example.com/terms).\n"
      "- [x] signed\n- [ ] paid\n\n| item | qty |\n|---|--:|\n| a | 1 |\n| b | 2 |\n\n"
      "<script>alert(1)</script> ~~old~~ www.example.com\n";
  for (auto _ : state) {
    std::string html = markdown::ToSafeHtml(md);
    benchmark::DoNotOptimize(html);
  }
}
BENCHMARK(BM_MarkdownCell);

}  // namespace
}  // namespace oxvane
BENCHMARK_MAIN();
