#include "lib/mozjs/engine.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <js/BuildId.h>
#include <js/Initialization.h>
#include <jsapi.h>

#include "lib/base/log.h"

namespace oxvane::mozjs {
namespace {

constexpr char kBuildId[] = "oxvane-mozjs102";

std::once_flag init_once;
JSContext* first_context = nullptr;
// Set on the thread that made the first context; the engine allows one
// context per thread, so a ThreadContext there lends out the first one. A flag
// of the thread itself rather than its ID: IDs of ended threads are reused, and
// a new thread taken for the first one would be handed a context it must not
// touch.
thread_local bool on_first_thread = false;
// Contexts of ThreadContext alive now; the engine can only shut down at zero.
std::atomic<int> live_contexts{0};
// The self-hosted code, serialised by the first context, so that later
// contexts start without re-parsing it.
std::vector<uint8_t>* self_hosted_cache = nullptr;

bool BuildId(JS::BuildIdCharVector* id) { return id->append(kBuildId, sizeof(kBuildId) - 1); }

void ShutDown() {
  // A context still running on some thread cannot be torn down under it; the
  // process is ending anyway.
  if (live_contexts.load() != 0) return;
  JS_DestroyContext(first_context);
  first_context = nullptr;
  JS_ShutDown();
}

void DoInit() {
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
  first_context = first;
  on_first_thread = true;
  // The engine's helper threads must be stopped before the library's static
  // objects are destroyed, or the process crashes on its way out.
  std::atexit(ShutDown);
}

}  // namespace

void InitEngine() { std::call_once(init_once, DoInit); }

ThreadContext::ThreadContext(size_t heap_bytes) {
  InitEngine();
  if (on_first_thread) {
    cx_ = first_context;
    owned_ = false;
    JS_SetGCParameter(cx_, JSGC_MAX_BYTES, static_cast<uint32_t>(heap_bytes));
    return;
  }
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
  if (cx_ == nullptr || !owned_) return;
  JS_DestroyContext(cx_);
  --live_contexts;
}

}  // namespace oxvane::mozjs
