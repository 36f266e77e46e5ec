#include "lib/mozjs/engine.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <js/BuildId.h>
#include <js/Initialization.h>
#include <jsapi.h>

#include "lib/base/log.h"
#include "lib/mozjs/allocation_budget.h"

namespace oxvane::mozjs {
namespace {

constexpr char kBuildId[] = "oxvane-mozjs102";

// The engine's own thread sets the engine up, keeps the first context (which
// only the thread that made it may destroy) and, at exit, shuts the engine
// down again. Never destroyed: the exit handler uses it.
struct EngineThread {
  std::mutex mu;
  std::condition_variable cv;  // waited on with mu
  bool ready = false;          // guarded by mu
  bool stopping = false;       // guarded by mu
  // Started under the call_once of StartEngine and joined by the exit
  // handler, the only two that touch it: no lock.
  std::thread thread;
};

EngineThread& Engine() {
  static EngineThread* engine = new EngineThread();
  return *engine;
}

std::once_flag start_once;
std::atomic<bool> ready{false};
// Contexts of ThreadContext alive now; the engine can only shut down at zero.
std::atomic<int> live_contexts{0};
// The self-hosted code, serialised by the first context, so that later
// contexts start without re-parsing it. Written before `ready` is set.
std::vector<uint8_t>* self_hosted_cache = nullptr;

bool BuildId(JS::BuildIdCharVector* id) { return id->append(kBuildId, sizeof(kBuildId) - 1); }

JSContext* SetUp() {
  // Before the engine allocates anything of a run.
  InstallAllocationHooks();
  // Transcoding (the self-hosted cache) needs a build id; without one it crashes.
  JS::SetProcessBuildIdOp(BuildId);
  if (!JS_Init()) log::FatalLine("mozjs: JS_Init failed");
  // Only effective after JS_Init and before the first WebAssembly memory.
  (void)JS::DisableWasmHugeMemory();
  self_hosted_cache = new std::vector<uint8_t>();
  JSContext* first = JS_NewContext(8u << 20);
  if (first == nullptr) log::FatalLine("mozjs: cannot create the first context");
  if (!JS::InitSelfHostedCode(first, nullptr, [](JSContext*, JS::SelfHostedCache c) {
        self_hosted_cache->assign(c.begin(), c.end());
        return true;
      })) {
    log::FatalLine("mozjs: cannot initialise self-hosted code");
  }
  return first;
}

void RunEngineThread() {
  JSContext* first = SetUp();
  EngineThread& e = Engine();
  {
    std::lock_guard lock(e.mu);
    e.ready = true;
  }
  ready.store(true, std::memory_order_release);
  e.cv.notify_all();
  std::unique_lock lock(e.mu);
  e.cv.wait(lock, [&e] { return e.stopping; });
  // A context still running on some thread cannot be torn down under it; the
  // process is ending anyway.
  if (live_contexts.load() != 0) return;
  JS_DestroyContext(first);
  JS_ShutDown();
}

// The engine's helper threads must be stopped before the library's static
// objects are destroyed, or the process crashes on its way out.
void StopAtExit() {
  EngineThread& e = Engine();
  {
    std::lock_guard lock(e.mu);
    e.stopping = true;
  }
  e.cv.notify_all();
  if (e.thread.joinable()) e.thread.join();
}

}  // namespace

void StartEngine() {
  std::call_once(start_once, [] {
    std::atexit(StopAtExit);
    Engine().thread = std::thread(RunEngineThread);
  });
}

void InitEngine() {
  if (ready.load(std::memory_order_acquire)) return;
  StartEngine();
  EngineThread& e = Engine();
  std::unique_lock lock(e.mu);
  e.cv.wait(lock, [&e] { return e.ready; });
}

ThreadContext::ThreadContext(size_t heap_bytes) {
  InitEngine();
  cx_ = JS_NewContext(heap_bytes);
  if (cx_ == nullptr) return;
  ++live_contexts;
  JS::SelfHostedCache cache(self_hosted_cache->data(), self_hosted_cache->size());
  if (!JS::InitSelfHostedCode(cx_, cache)) {
    JS_DestroyContext(cx_);
    --live_contexts;
    cx_ = nullptr;
  }
}

ThreadContext::~ThreadContext() {
  if (cx_ == nullptr) return;
  JS_DestroyContext(cx_);
  --live_contexts;
}

}  // namespace oxvane::mozjs
