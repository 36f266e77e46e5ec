#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/Promise.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <js/Transcoding.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>

#include "lib/js/js.h"
#include "lib/mozjs/allocation_budget.h"
#include "lib/mozjs/engine.h"

namespace oxvane::js {
namespace {

// Heap of one thread's context: far above what a short script needs, and the
// watchdog ends a script that thrashes near it.
constexpr size_t kHeapBytes = 64u << 20;
// Decoded programs kept per thread.
constexpr size_t kMaxCachedStencils = 256;

JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// Promise reactions of the run in progress. The engine needs some queue before
// any promise settles; this one is drained only when the run asks for it and
// emptied after every run.
class RunJobQueue final : public JS::JobQueue {
 public:
  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    jobs_.push_back(std::make_unique<JS::PersistentRootedObject>(cx, job));
    return true;
  }
  void runJobs(JSContext* cx) override { (void)Drain(cx); }
  bool empty() const override { return jobs_.empty(); }

  // Runs queued reactions until none are left; false when the run was stopped
  // (time limit, out of memory) meanwhile.
  bool Drain(JSContext* cx) {
    while (!jobs_.empty()) {
      if (TimeIsUp(cx)) return false;
      std::unique_ptr<JS::PersistentRootedObject> job = std::move(jobs_.front());
      jobs_.pop_front();
      JS::RootedObject fn(cx, job->get());
      job.reset();
      JSAutoRealm ar(cx, fn);
      JS::RootedValue rv(cx);
      if (!JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray::empty(), &rv)) {
        if (!JS_IsExceptionPending(cx)) return false;
        // Reactions settle their own promises; what escapes one has nobody
        // to go to.
        JS_ClearPendingException(cx);
      }
    }
    return true;
  }
  void Clear() { jobs_.clear(); }

 private:
  class Saved final : public SavedJobQueue {
   public:
    Saved(RunJobQueue* q) : q_(q), jobs_(std::move(q->jobs_)) {}
    ~Saved() override { q_->jobs_ = std::move(jobs_); }

   private:
    RunJobQueue* q_;
    std::deque<std::unique_ptr<JS::PersistentRootedObject>> jobs_;
  };
  ::js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override {
    return ::js::UniquePtr<SavedJobQueue>(js_new<Saved>(this));
  }

  std::deque<std::unique_ptr<JS::PersistentRootedObject>> jobs_;
};

// Engines of the process that exist now, busy or kept between runs.
std::atomic<size_t> kept_engines{0};

// The engine of one thread. Members are destroyed in reverse order: every
// rooted value and stencil goes before the context.
struct ThreadEngine {
  mozjs::AllocationBudget budget;  // outlives the context, which frees its blocks
  mozjs::ThreadContext context{kHeapBytes};
  JSContext* cx = nullptr;
  RunJobQueue jobs;
  // A global that lives as long as the context: the realm in which programs
  // are compiled and their errors read.
  std::unique_ptr<JS::PersistentRootedObject> home;
  std::unordered_map<uint64_t, RefPtr<JS::Stencil>> stencils;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> generation{0};
  bool busy = false;
  void* data = nullptr;
  // Heap bytes right after the last collection, and the memory outside the
  // heap that runs since then left behind.
  uint32_t heap_after_gc = 0;
  size_t left_behind = 0;
  // In kept_engines; false once KeepOrFree has taken it out.
  bool counted = true;

  ThreadEngine();
  ~ThreadEngine() {
    stencils.clear();
    home.reset();
    jobs.Clear();
    if (cx != nullptr) JS_SetContextPrivate(cx, nullptr);
    if (counted) kept_engines.fetch_sub(1, std::memory_order_relaxed);
  }
};

bool OnInterrupt(JSContext* cx) {
  auto* e = static_cast<ThreadEngine*>(JS_GetContextPrivate(cx));
  if (e == nullptr) return true;
  if (e->stop.load(std::memory_order_acquire) || e->budget.exceeded()) return false;
  // Much of what fills a run's memory budget may be its own garbage. A
  // shrinking collection frees it before it returns (a normal one may leave
  // the freeing to other threads, later).
  if (e->budget.TakeCollectRequest()) {
    JS::PrepareForFullGC(cx);
    JS::NonIncrementalGC(cx, JS::GCOptions::Shrink, JS::GCReason::API);
  }
  return true;
}

ThreadEngine::ThreadEngine() {
  kept_engines.fetch_add(1, std::memory_order_relaxed);
  cx = context.get();
  if (cx == nullptr) return;
  JS_SetContextPrivate(cx, this);
  JS_AddInterruptCallback(cx, OnInterrupt);
  JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_ENABLE, 0);
  JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_ION_ENABLE, 0);
  // The memories of WebAssembly are mapped by the engine outside the run's
  // memory budget; scripts have no use for them.
  JS::ContextOptionsRef(cx).setWasm(false);
  JS::SetJobQueue(cx, &jobs);
  // Keep a few emptied GC chunks mapped: returning every one to the system
  // costs page faults and cross-CPU TLB flushes, which serialise threads; but
  // each context keeps its own, and there is one per thread that ran a script.
  JS_SetGCParameter(cx, JSGC_MIN_EMPTY_CHUNK_COUNT, 1);
  JS_SetGCParameter(cx, JSGC_MAX_EMPTY_CHUNK_COUNT, 4);
  JS::RealmOptions ro;
  ro.creationOptions().setNewCompartmentInSystemZone();
  JSObject* g = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, ro);
  if (g == nullptr) {
    JS_ClearPendingException(cx);
    cx = nullptr;
    return;
  }
  home = std::make_unique<JS::PersistentRootedObject>(cx, g);
}

// The calling thread's engine, made on first use; freed when the thread ends,
// or earlier by ReleaseThreadContext and KeepOrFree.
std::unique_ptr<ThreadEngine>& ThisThreadSlot() {
  thread_local std::unique_ptr<ThreadEngine> engine;
  return engine;
}

ThreadEngine* ThisThread() {
  std::unique_ptr<ThreadEngine>& engine = ThisThreadSlot();
  if (!engine) engine = std::make_unique<ThreadEngine>();
  return engine->cx != nullptr ? engine.get() : nullptr;
}

// After a run or a compilation: the thread keeps its engine only while the
// process keeps no more than kMaxKeptContexts, else frees it now (a context
// can only be destroyed by its own thread, so the one that finds the count
// over the bound gives its own back). An engine that could not start is never
// kept.
void KeepOrFree() {
  std::unique_ptr<ThreadEngine>& engine = ThisThreadSlot();
  if (!engine || engine->busy) return;
  size_t n = kept_engines.load(std::memory_order_relaxed);
  while (n > kMaxKeptContexts || engine->cx == nullptr) {
    // Claims the decrement first, so that threads ending runs together do not
    // all free theirs for the same excess.
    if (kept_engines.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
      engine->counted = false;
      engine.reset();
      return;
    }
  }
}

// One thread for the whole process stops runs whose time is up.
class Watchdog {
 public:
  struct Timer {
    std::chrono::steady_clock::time_point at;
    uint64_t seq = 0;
    bool armed = false;
  };

  static Watchdog& Get() {
    static Watchdog* w = new Watchdog();  // never destroyed: the thread runs to exit
    return *w;
  }

  Timer Arm(ThreadEngine* e, uint64_t generation, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mu_);
    Timer t{at, ++seq_, true};
    const bool earliest = timers_.empty() || at < timers_.begin()->first.first;
    timers_.emplace(std::make_pair(at, t.seq), Entry{e, generation});
    if (earliest) cv_.notify_one();
    return t;
  }

  // After this returns the timer never touches the engine again.
  void Disarm(const Timer& t) {
    if (!t.armed) return;
    std::lock_guard lock(mu_);
    timers_.erase(std::make_pair(t.at, t.seq));
  }

 private:
  struct Entry {
    ThreadEngine* engine;
    uint64_t generation;
  };

  Watchdog() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (std::chrono::steady_clock::now() < first->first.first) {
        // A copy: the wait releases the lock, and the timer may be disarmed
        // (its node freed) while we sleep.
        const auto due = first->first.first;
        cv_.wait_until(lock, due);
        continue;
      }
      Entry e = first->second;
      timers_.erase(first);
      // A run that ended has disarmed its timer under this lock; the
      // generation check guards against anything armed for an earlier run.
      if (e.engine->generation.load(std::memory_order_acquire) == e.generation) {
        e.engine->stop.store(true, std::memory_order_release);
        JS_RequestInterruptCallback(e.engine->cx);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;  // waited on with mu_
  uint64_t seq_ = 0;            // guarded by mu_
  // Guarded by mu_.
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, Entry> timers_;
};

std::atomic<uint64_t> next_program_id{1};

// The pending exception's description ("Error: boom at name:3:7"), its value
// handed to `seen` first. Clears the exception.
std::string TakeException(JSContext* cx,
                          const std::function<void(JSContext*, JS::HandleValue)>* seen) {
  JS::ExceptionStack es(cx);
  if (!JS::StealPendingExceptionStack(cx, &es)) return "unknown error";
  if (seen != nullptr && *seen) (*seen)(cx, es.exception());
  JS::ErrorReportBuilder rb(cx);
  if (!rb.init(cx, es, JS::ErrorReportBuilder::NoSideEffects)) {
    JS_ClearPendingException(cx);
    return "unknown error";
  }
  std::string text = rb.toStringResult().c_str() != nullptr ? rb.toStringResult().c_str() : "";
  const JSErrorReport* r = rb.report();
  if (r != nullptr && r->filename != nullptr) {
    text += fmt::format(" at {}:{}:{}", r->filename, r->lineno, r->column);
  }
  return text;
}

Result<RefPtr<JS::Stencil>> StencilFor(ThreadEngine* e, const Program& p) {
  auto it = e->stencils.find(p.id());
  if (it != e->stencils.end()) return it->second;
  JSContext* cx = e->cx;
  JSAutoRealm ar(cx, *e->home);
  JS::DecodeOptions options;
  JS::TranscodeRange range(p.encoded().data(), p.encoded().size());
  JS::Stencil* raw = nullptr;
  if (JS::DecodeStencil(cx, options, range, &raw) != JS::TranscodeResult::Ok || raw == nullptr) {
    JS_ClearPendingException(cx);
    return Errorf("cannot load compiled program {}", p.name());
  }
  RefPtr<JS::Stencil> st{already_AddRefed<JS::Stencil>(raw)};
  if (e->stencils.size() >= kMaxCachedStencils) e->stencils.clear();
  e->stencils.emplace(p.id(), st);
  return st;
}

// Calls KeepOrFree as the run or compilation that declared it ends, after
// everything it rooted.
struct KeepOrFreeAtEnd {
  KeepOrFreeAtEnd() = default;
  KeepOrFreeAtEnd(const KeepOrFreeAtEnd&) = delete;
  KeepOrFreeAtEnd& operator=(const KeepOrFreeAtEnd&) = delete;
  ~KeepOrFreeAtEnd() { KeepOrFree(); }
};

struct BusyGuard {
  explicit BusyGuard(ThreadEngine* e, void* data) : e_(e) {
    e_->busy = true;
    e_->data = data;
  }
  ~BusyGuard() {
    e_->busy = false;
    e_->data = nullptr;
  }
  ThreadEngine* e_;
};

}  // namespace

Result<std::shared_ptr<const Program>> Compile(std::string_view name, std::string_view source) {
  KeepOrFreeAtEnd keep_or_free;
  ThreadEngine* e = ThisThread();
  if (e == nullptr) return Errorf("engine context unavailable");
  JSContext* cx = e->cx;
  JSAutoRealm ar(cx, *e->home);
  const std::string file(name);
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(file.c_str(), 1).setForceStrictMode();
  JS::SourceText<mozilla::Utf8Unit> src;
  if (!src.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) {
    return Errorf("{}", TakeException(cx, nullptr));
  }
  RefPtr<JS::Stencil> st = JS::CompileGlobalScriptToStencil(cx, opts, src);
  if (!st) {
    if (!JS_IsExceptionPending(cx)) return Errorf("out of memory");
    return Errorf("{}", TakeException(cx, nullptr));
  }
  JS::TranscodeBuffer buf;
  if (JS::EncodeStencil(cx, st, buf) != JS::TranscodeResult::Ok) {
    JS_ClearPendingException(cx);
    return Errorf("cannot store compiled program {}", name);
  }
  auto p = std::make_shared<Program>();
  p->name_ = file;
  p->id_ = next_program_id.fetch_add(1);
  p->encoded_.assign(buf.begin(), buf.end());
  if (e->stencils.size() >= kMaxCachedStencils) e->stencils.clear();
  e->stencils.emplace(p->id_, std::move(st));
  return std::shared_ptr<const Program>(std::move(p));
}

void* RunData(JSContext* cx) {
  auto* e = static_cast<ThreadEngine*>(JS_GetContextPrivate(cx));
  return e != nullptr ? e->data : nullptr;
}

bool TimeIsUp(JSContext* cx) {
  auto* e = static_cast<ThreadEngine*>(JS_GetContextPrivate(cx));
  return e != nullptr && e->stop.load(std::memory_order_acquire);
}

void ThrowError(JSContext* cx, std::string_view message) {
  const std::string m(message);
  JS_ReportErrorUTF8(cx, "%s", m.c_str());
}

std::string ToUtf8(JSContext* cx, JSString* s) {
  // Into our own buffer: a buffer the engine allocated and we freed would stay
  // counted against the run's memory budget.
  JS::RootedString rs(cx, s);
  JSLinearString* linear = JS_EnsureLinearString(cx, rs);
  if (linear == nullptr) {
    JS_ClearPendingException(cx);
    return std::string();
  }
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  auto written = JS_EncodeStringToUTF8BufferPartial(cx, rs, mozilla::Span(out.data(), out.size()));
  if (!written) {
    JS_ClearPendingException(cx);
    return std::string();
  }
  out.resize(mozilla::Get<1>(*written));
  return out;
}

JSString* NewString(JSContext* cx, std::string_view utf8) {
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(utf8.data(), utf8.size()));
}

size_t KeptContexts() { return kept_engines.load(std::memory_order_relaxed); }

void ReleaseThreadContext() {
  std::unique_ptr<ThreadEngine>& engine = ThisThreadSlot();
  if (engine && !engine->busy) engine.reset();
}

Status Run(const RunSpec& spec) {
  KeepOrFreeAtEnd keep_or_free;
  ThreadEngine* e = ThisThread();
  if (e == nullptr) return Errorf("engine context unavailable");
  if (e->busy) return Errorf("a script is already running on this thread");
  JSContext* cx = e->cx;
  OX_ASSIGN_OR_RETURN(RefPtr<JS::Stencil> stencil, StencilFor(e, *spec.program));
  BusyGuard busy(e, spec.data);
  Status result;
  {
    mozjs::BudgetScope memory(e->budget, cx, spec.memory, kScriptsMemoryBytes);
    JS::RealmOptions ro;
    ro.creationOptions().setNewCompartmentInSystemZone();
    JS::RootedObject global(
        cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, ro));
    if (!global) {
      JS_ClearPendingException(cx);
      JS_GC(cx);
      return Errorf("out of memory");
    }
    JSAutoRealm ar(cx, global);
    e->stop.store(false, std::memory_order_release);
    if (spec.setup && !spec.setup(cx, global)) {
      if (JS_IsExceptionPending(cx)) return Errorf("set up: {}", TakeException(cx, nullptr));
      return Errorf("set up: out of memory");
    }
    const uint64_t generation = e->generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    Watchdog::Timer timer;
    if (spec.limit.count() > 0) {
      timer = Watchdog::Get().Arm(e, generation, std::chrono::steady_clock::now() + spec.limit);
    }
    JS::InstantiateOptions iopts;
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, iopts, stencil));
    JS::RootedValue rv(cx);
    bool ok = script && JS_ExecuteScript(cx, script, &rv);
    if (ok) ok = e->jobs.Drain(cx);
    if (ok && rv.isObject()) {
      JS::RootedObject obj(cx, &rv.toObject());
      if (JS::IsPromiseObject(obj)) {
        switch (JS::GetPromiseState(obj)) {
          case JS::PromiseState::Fulfilled:
            rv = JS::GetPromiseResult(obj);
            break;
          case JS::PromiseState::Rejected: {
            JS::RootedValue reason(cx, JS::GetPromiseResult(obj));
            JS_SetPendingException(cx, reason);
            ok = false;
            break;
          }
          case JS::PromiseState::Pending:
            result = Status::Of(kErrPromisePending);
            break;
        }
      }
    }
    // Results are read while the timer still runs: reading them can run
    // script code (getters, proxies).
    const bool over_budget = e->budget.exceeded();
    if (ok && result.ok() && !over_budget) {
      if (spec.on_result) spec.on_result(cx, rv);
    } else if (!ok && JS_IsExceptionPending(cx) && !TimeIsUp(cx) && !over_budget) {
      result = Status::Of(kErrUncaught, TakeException(cx, &spec.on_exception));
    }
    Watchdog::Get().Disarm(timer);
    // Bumping the generation also voids a timer that fired after the last
    // check above.
    e->generation.fetch_add(1, std::memory_order_acq_rel);
    const bool stopped = e->stop.exchange(false, std::memory_order_acq_rel);
    if (over_budget || e->budget.exceeded()) {
      // Whatever the script did with the refusal, it asked for too much.
      JS_ClearPendingException(cx);
      result = Status::Of(
          kErrMemoryLimit,
          fmt::format("the script needed more than {} MiB of memory", spec.memory >> 20));
    } else if (stopped) {
      JS_ClearPendingException(cx);
      result = Status::Of(kErrTimedOut);
    } else if (!ok && result.ok()) {
      // Ended without an exception and without the timer: out of memory.
      JS_ClearPendingException(cx);
      result = Errorf("out of memory");
    }
    e->jobs.Clear();
  }
  // What the run left is garbage now: its global and whatever it built.
  e->left_behind += e->budget.used();
  const uint32_t heap = JS_GetGCParameter(cx, JSGC_BYTES);
  const bool starved = result.Is(kErrMemoryLimit) || result.message() == "out of memory";
  if (starved ||
      e->left_behind + (heap - std::min(heap, e->heap_after_gc)) > kContextGarbageBytes) {
    JS_GC(cx);
    e->heap_after_gc = JS_GetGCParameter(cx, JSGC_BYTES);
    e->left_behind = 0;
  }
  return result;
}

}  // namespace oxvane::js
