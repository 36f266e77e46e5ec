// The demo workspace's records and media as the installer builds them.
//
//   BM_DemoPictures: drawing and encoding every picture and document of a
//   first run (6 logos, 6 avatars, 11 covers, the agency's logo and office
//   photo, 2 PDFs), runs per second.
//   BM_DemoFirstRun: the sections up to the media on a fresh instance (data
//   source, 12 tables with their columns and settings, 130 records and team
//   links, 26 attachments with previews, the library), in process as the
//   installer drives it; the instance is set up outside the timing.
//   BM_DemoSecondRun: the same sections over a finished workspace on the same
//   day, which reads everything and writes nothing.
//
// Run: ninja -C build demo_media_bench && ./build/bench/demo_media_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_server.h"
#include "demo/demo.h"
#include "demo/media_images.h"
#include "demo/record_data.h"
#include "lib/base/time.h"
#include "lib/pdf/text_page.h"

namespace oxvane::bench {
inline namespace demo_media_bench {

const SystemTime kRunDay = *ParseRFC3339("2026-12-14T10:00:00Z");

// A fresh instance with an administrator token, as the installer has it.
struct Instance {
  AdminServer server;
  std::shared_ptr<httpclient::Client> http = demo::HandlerClient(server.built->handler);

  demo::RunResult Run() {
    demo::Options o;
    o.base_url = "http://demo.internal";
    o.http_client = http;
    o.token = server.token;
    o.now = kRunDay;
    std::vector<demo::Section> sections;
    for (demo::Section& s : demo::DemoSections()) {
      const bool last = s.heading == "Medien";
      sections.push_back(std::move(s));
      if (last) break;
    }
    return demo::RunSections(Context::Background(), o, sections);
  }
};

void CheckRun(const demo::RunResult& r) {
  Check(r.status);
  if (!r.report.problems().empty()) {
    std::fprintf(stderr, "setup: %s\n", r.report.problems().front().c_str());
    std::abort();
  }
}

void BM_DemoPictures(benchmark::State& state) {
  using demo::ParseHex;
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const demo::ClientData& c : demo::Clients()) {
      bytes += demo::LogoPNG(*ParseHex(c.brand_color), 256)->size();
    }
    for (const demo::PersonData& p : demo::People()) {
      bytes += demo::AvatarPNG(*ParseHex(p.avatar_color), 192)->size();
    }
    for (const demo::ProjectData& p : demo::Projects()) {
      bytes += demo::CoverJPEG(*ParseHex(p.cover_from), *ParseHex(p.cover_to), 640, 360)->size();
    }
    for (const demo::BlogPostData& p : demo::BlogPosts()) {
      bytes += demo::CoverJPEG(*ParseHex(p.cover_from), *ParseHex(p.cover_to), 800, 450)->size();
    }
    bytes += demo::LogoPNG(*ParseHex("#1F2937"), 320)->size();
    bytes += demo::CoverJPEG(*ParseHex("#37474F"), *ParseHex("#FFE082"), 960, 540)->size();
    const std::vector<std::string> lines(8, "2. Colours: Ink #1F2937, Signal #F59E0B and Paper.");
    bytes += pdf::TextPage("Halbton Digitalagentur GmbH", lines).size();
    bytes += pdf::TextPage("Northtrail Outfitters - Brand guidelines", {lines.data(), 2}).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes_per_run"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DemoPictures)->Unit(benchmark::kMillisecond);

void BM_DemoFirstRun(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto instance = std::make_unique<Instance>();
    state.ResumeTiming();
    CheckRun(instance->Run());
    state.PauseTiming();
    instance.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DemoFirstRun)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_DemoSecondRun(benchmark::State& state) {
  Instance instance;
  CheckRun(instance.Run());
  for (auto _ : state) {
    demo::RunResult r = instance.Run();
    CheckRun(r);
    if (r.report.Created() != 0) state.SkipWithError("a second run created objects");
  }
}
BENCHMARK(BM_DemoSecondRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace demo_media_bench
}  // namespace oxvane::bench

BENCHMARK_MAIN();
