// Requests per second through a trivial endpoint module over HTTP: the whole
// server as the composition root builds it, on loopback, each benchmark thread
// one keep-alive client. Every request is matched, described to the module as
// JSON, handed to a free instance of its pool of four, and its answer decoded
// and written. At 16 clients the pool is the bottleneck by design.
//
//   build/bench/endpoint_module_bench --benchmark_filter=EndpointModule

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "bench_db.h"
#include "config/server_config.h"
#include "lib/base/log.h"
#include "lib/http/server.h"
#include "server/build_router.h"
#include "testing/http_client.h"
#include "testing/server_config.h"
#include "testing/wasm_modules.h"

namespace oxvane::bench {
inline namespace endpoint_module_bench {

namespace fs = std::filesystem;

struct ModuleServer {
  MetaDb meta;
  std::unique_ptr<server::BuiltRouter> built;
  std::unique_ptr<http::Server> server;
  std::thread serving;

  ModuleServer() {
    log::SetSinkForTesting([](std::string_view) {});
    config::ServerConfig cfg = testing::ServerConfigIn(meta.dir);
    cfg.modules_dir = meta.dir.File("modules");
    const std::string dir = cfg.endpoint_modules_dir + "/ok";
    fs::create_directories(dir);
    std::ofstream(dir + "/manifest.json")
        << R"({"id":"ok","path":"/ok","host_api_version":1,"backend":{"entry":"m.wasm"}})";
    fs::copy_file(testing::TestModulePath("ep_trivial"), dir + "/m.wasm");
    built = std::make_unique<server::BuiltRouter>(Must(server::BuildServer(meta.db, cfg)));
    server = std::make_unique<http::Server>(built->handler);
    Check(server->Listen("127.0.0.1", 0));
    serving = std::thread([this] { (void)server->Serve(); });
  }
};

ModuleServer& Shared() {
  static ModuleServer* s = new ModuleServer();  // lives to the end of the process
  return *s;
}

void BM_EndpointModule(benchmark::State& state) {
  static std::once_flag started;
  std::call_once(started, [] { (void)Shared(); });
  auto client = testing::HttpClient::Connect(Shared().server->port());
  Check(client.status());
  for (auto _ : state) {
    auto r = client->Do("GET", "/api/v1/endpoint-modules/ok");
    if (!r.ok() || r->status != 200 || r->body != "\"ok\"") {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r->body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EndpointModule)->Threads(1)->Threads(16)->UseRealTime()->MinTime(3.0);

}  // namespace endpoint_module_bench
}  // namespace oxvane::bench

int main(int argc, char** argv) { return oxvane::bench::RunAndExitWithoutTeardown(argc, argv); }
