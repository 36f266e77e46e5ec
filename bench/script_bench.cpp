// Runs per second of a trivial custom-endpoint script over HTTP: the whole
// server as the composition root builds it, on loopback, each benchmark thread
// one keep-alive client. Every request lists the method's endpoints, matches
// the path, runs the (cached) program in a fresh global and writes its JSON.
//
//   build/bench/script_bench --benchmark_filter=EndpointScript

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "bench_db.h"
#include "config/server_config.h"
#include "lib/base/random.h"
#include "lib/base/time.h"
#include "lib/http/server.h"
#include "metastore/custom_endpoint_repo.h"
#include "metastore/script_repo.h"
#include "server/build_router.h"
#include "testing/http_client.h"
#include "testing/server_config.h"

namespace oxvane::bench {
inline namespace script_bench {

struct ScriptServer {
  MetaDb meta;
  std::unique_ptr<server::BuiltRouter> built;
  std::unique_ptr<http::Server> server;
  std::thread serving;

  ScriptServer() {
    metastore::Script s{NewUUID(), "hello",   "return {ok: true, n: 1 + 1};",
                        true,      NowText(), NowText()};
    Check(metastore::ScriptRepo(meta.db).Create(Context::Background(), s));
    Check(metastore::CustomEndpointRepo(meta.db).Create(
        Context::Background(),
        {NewUUID(), "GET", "/hello", s.id, metastore::EndpointAuth::kPublic, NowText()}));
    config::ServerConfig cfg = testing::ServerConfigIn(meta.dir);
    cfg.modules_dir = meta.dir.File("modules");
    built = std::make_unique<server::BuiltRouter>(Must(server::BuildServer(meta.db, cfg)));
    server = std::make_unique<http::Server>(built->handler);
    Check(server->Listen("127.0.0.1", 0));
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~ScriptServer() {
    server->Shutdown();
    serving.join();
    built->cleanup();
  }
};

ScriptServer& Shared() {
  static ScriptServer* s = new ScriptServer();  // lives to the end of the process
  return *s;
}

void Drive(benchmark::State& state, const char* target) {
  static std::once_flag started;
  std::call_once(started, [] { (void)Shared(); });
  auto client = testing::HttpClient::Connect(Shared().server->port());
  Check(client.status());
  for (auto _ : state) {
    auto r = client->Do("GET", target);
    if (!r.ok() || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r->body);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_EndpointScript(benchmark::State& state) { Drive(state, "/api/v1/scripts/hello"); }
BENCHMARK(BM_EndpointScript)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

// The same road without a script, for comparison.
void BM_VersionAnswer(benchmark::State& state) { Drive(state, "/api/v1/version"); }
BENCHMARK(BM_VersionAnswer)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

}  // namespace script_bench
}  // namespace oxvane::bench

int main(int argc, char** argv) { return oxvane::bench::RunAndExitWithoutTeardown(argc, argv); }
