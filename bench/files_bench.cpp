// Uploads and thumbnails of the attachment routes.
//
//   BM_Upload/<MiB>: one multipart upload of <MiB> MiB over loopback through
//   the upload path of the attachment routes (form reading with spooling,
//   sniffing, the byte store). MB/s, and the peak RSS of the process during the
//   upload above its RSS before it: it stays near the 10 MiB the form keeps in
//   memory, whatever the file size. The client streams its body from a 1 MiB
//   buffer, so it adds nothing that grows with the file.
//
//   BM_Thumbnail12MP: the 240-pixel preview of a 4000 x 3000 JPEG (decode,
//   Catmull-Rom resampling, JPEG encode), previews per second.
//
// Run: ninja -C build files_bench && ./build/bench/files_bench

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "api/files/attachment_rules.h"
#include "lib/base/byte_reader.h"
#include "lib/http/server.h"
#include "storage/local_store.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"
#include "thumbnail/test_images.h"
#include "thumbnail/thumbnail.h"

namespace oxvane {
namespace {

// Resident-set figures of this process in KiB, from /proc/self/status.
long StatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}
// Makes VmHWM start again from the current RSS.
void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Upload(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  const size_t size = mib << 20;
  oxvane::testing::TempDir dir;
  auto store = storage::LocalStore::New(dir.File("store"));
  if (!store.ok()) {
    state.SkipWithError("store");
    return;
  }
  const std::vector<std::string> allowed{"text/plain"};
  handlers::UploadTarget target{.max_body_bytes = int64_t{1} << 30,
                                .allowed = &allowed,
                                .key_segment = "library",
                                .too_large_message = "too large",
                                .refused_format = "refused {}"};
  http::Server server([&](http::Request& req, http::ResponseWriter& w) {
    auto f = handlers::ReceiveUpload(req, **store, nullptr, target);
    if (f.ok()) (void)(*store)->Delete(req.ctx, f->stored_key);
    w.WriteHeader(f.ok() ? 201 : 500);
    w.Write(f.ok() ? "ok" : f.status().message());
  });
  if (!server.Listen("127.0.0.1", 0).ok()) {
    state.SkipWithError("listen");
    return;
  }
  std::thread serving([&] { (void)server.Serve(); });

  const std::string boundary = "bench-boundary-1234";
  const std::string head = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.txt\"\r\n\r\n",
      boundary);
  const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  std::string chunk(size_t{1} << 20, 'x');
  long peak_delta_kib = 0;
  for (auto _ : state) {
    auto client = oxvane::testing::HttpClient::Connect(server.port());
    if (!client.ok()) {
      state.SkipWithError("connect");
      break;
    }
    client->set_timeout(std::chrono::seconds(120));
    const long before = StatusKiB("VmRSS:");
    ResetPeakRSS();
    std::string request = fmt::format(
        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={}\r\n"
        "Content-Length: {}\r\n\r\n{}",
        boundary, head.size() + size + tail.size(), head);
    (void)client->SendRaw(request);
    for (size_t sent = 0; sent < size; sent += chunk.size()) (void)client->SendRaw(chunk);
    (void)client->SendRaw(tail);
    auto resp = client->ReadResponse();
    if (!resp.ok() || resp->status != 201) {
      state.SkipWithError(resp.ok() ? resp->body.c_str() : "no answer");
      break;
    }
    peak_delta_kib = std::max(peak_delta_kib, StatusKiB("VmHWM:") - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_rss_delta_MiB"] = static_cast<double>(peak_delta_kib) / 1024.0;
  server.Shutdown();
  serving.join();
}
BENCHMARK(BM_Upload)->Arg(5)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Thumbnail12MP(benchmark::State& state) {
  using thumbnail::test_images::Rgba;
  const std::string jpeg = thumbnail::test_images::EncodeJPEG(
      4000, 3000,
      thumbnail::test_images::Pixels(4000, 3000,
                                     [](int x, int y) {
                                       return Rgba{static_cast<uint8_t>(x * 7),
                                                   static_cast<uint8_t>(y * 5),
                                                   static_cast<uint8_t>((x ^ y) & 0xFF), 255};
                                     }),
      90);
  for (auto _ : state) {
    StringViewReader src(jpeg);
    auto out =
        thumbnail::Generate(Context::Background(), src, jpeg.size(), thumbnail::kThumbnailSide);
    if (!out.ok() || !*out) {
      state.SkipWithError("no thumbnail");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["jpeg_MiB"] = static_cast<double>(jpeg.size()) / (1 << 20);
}
BENCHMARK(BM_Thumbnail12MP)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace oxvane

BENCHMARK_MAIN();
