#include "lib/wasm/plugin.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <js/ArrayBuffer.h>
#include <js/BigInt.h>
#include <js/CallAndConstruct.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/PropertyAndElement.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include "lib/base/strings.h"
#include "lib/mozjs/engine.h"
#include "lib/wasm/imports.h"

namespace oxvane::wasm {
namespace {

constexpr uint64_t kPageBytes = 64 * 1024;
// The engine's own heap: plug-ins allocate little in it (numbers crossing the
// boundary); linear memories are not part of it.
constexpr size_t kHeapBytes = 32u << 20;
// How often a waiting caller looks at its context for cancellation.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);
constexpr std::string_view kEnvModule = "extism:host/env";
constexpr std::string_view kUserModule = "extism:host/user";
constexpr std::string_view kWasiModule = "wasi_snapshot_preview1";

JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// One import as the engine calls it.
struct Binding {
  std::string label;  // "module.name", for trap messages
  FuncType type;
  ImportFn fn;
};

}  // namespace

struct Plugin::Impl {
  explicit Impl(PluginOptions opts)
      : options(std::move(opts)),
        limit_pages(options.memory_limit_pages ? options.memory_limit_pages
                                               : kDefaultMemoryLimitPages),
        state(uint64_t{limit_pages} * kPageBytes) {
    state.name = options.name;
  }

  // --- caller side ---
  // Set by Create before the worker starts, then only read: no lock.
  PluginOptions options;
  uint32_t limit_pages;
  BinaryInfo info;

  std::mutex call_mu;  // serialises Call and Close
  std::mutex mu;
  std::condition_variable cv;  // waited on with mu
  std::function<void()> job;   // posted work, taken by the worker; guarded by mu
  bool job_done = false;       // guarded by mu
  bool quit = false;           // guarded by mu
  bool closed = false;         // guarded by call_mu
  // Published while the worker's context lives; written by the worker under
  // mu, which reads its own value without it.
  JSContext* cx = nullptr;
  std::thread worker;  // started by Create, joined by Close under call_mu
  // Read by the engine's interrupt callback on the worker thread.
  std::atomic<bool> interrupt{false};

  // --- worker side: only the worker thread touches these, no lock ---
  InstanceState state;
  std::vector<Binding> bindings;
  JS::PersistentRootedObject* module = nullptr;
  JS::PersistentRootedObject* imports = nullptr;
  JS::PersistentRootedObject* exports = nullptr;
  JS::PersistentRootedObject* memory = nullptr;
  bool needs_instance = true;
  std::string trap;  // why a host import stopped the instance

  void Run(std::promise<Status>* started);
  // Runs `fn` on the worker until `deadline` (the end of the time limit, the
  // same instant the context its host functions see ends) and while `ctx`
  // lasts; returns its status, or the reason it was cut off.
  Status RunJob(const Context& ctx, Context::Clock::time_point deadline,
                const std::function<Status()>& fn);
  // RunJob for work no caller waits on with a context of its own (Create,
  // Renew): `fn` gets the background bounded by the time limit.
  Status RunFresh(const std::function<Status(const Context&)>& fn);

  Status Compile(JSContext* cx, JS::HandleObject global);
  Status Link(JSContext* cx);
  Status Instantiate(JSContext* cx, const Context& ctx);
  Result<std::string> CallExport(JSContext* cx, std::string_view name, std::string_view input,
                                 const Context& ctx, void* binding);
  Status Failure(JSContext* cx, std::string_view what);
  Status TimedOut() const {
    return Status::Of(kErrCallTimeout,
                      fmt::format("call timed out after {} ms", options.timeout.count()));
  }
  std::span<uint8_t> Linear(JSContext* cx);
};

namespace {

bool OnInterrupt(JSContext* cx) {
  auto* impl = static_cast<Plugin::Impl*>(JS_GetContextPrivate(cx));
  return impl == nullptr || !impl->interrupt.load(std::memory_order_acquire);
}

std::string PendingExceptionText(JSContext* cx) {
  JS::ExceptionStack es(cx);
  if (!JS::StealPendingExceptionStack(cx, &es)) return "unknown exception";
  JS::ErrorReportBuilder rb(cx);
  if (!rb.init(cx, es, JS::ErrorReportBuilder::NoSideEffects)) {
    JS_ClearPendingException(cx);
    return "unreadable exception";
  }
  return rb.toStringResult().c_str() ? rb.toStringResult().c_str() : "exception";
}

bool ToRaw(JSContext* cx, JS::HandleValue v, ValType t, uint64_t* out) {
  switch (t) {
    case ValType::kI64: {
      if (!v.isBigInt()) return false;
      *out = JS::ToBigUint64(v.toBigInt());
      return true;
    }
    case ValType::kI32: {
      int32_t i = 0;
      if (!JS::ToInt32(cx, v, &i)) return false;
      *out = static_cast<uint32_t>(i);
      return true;
    }
    default:
      return false;
  }
}

bool FromRaw(JSContext* cx, uint64_t raw, ValType t, JS::MutableHandleValue out) {
  if (t == ValType::kI32) {
    out.setInt32(static_cast<int32_t>(raw));
    return true;
  }
  JS::BigInt* bi = JS::NumberToBigInt(cx, static_cast<int64_t>(raw));
  if (bi == nullptr) return false;
  out.setBigInt(bi);
  return true;
}

bool ImportNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* impl = static_cast<Plugin::Impl*>(JS_GetContextPrivate(cx));
  const int32_t index = js::GetFunctionNativeReserved(&args.callee(), 0).toInt32();
  const Binding& b = impl->bindings[static_cast<size_t>(index)];
  // Handlers index their arguments freely: pad with zeros.
  std::array<uint64_t, 16> raw{};
  for (size_t i = 0; i < b.type.params.size() && i < raw.size(); ++i) {
    if (!ToRaw(cx, args.get(i), b.type.params[i], &raw[i])) {
      if (!JS_IsExceptionPending(cx)) impl->trap = b.label + ": bad argument";
      return false;
    }
  }
  Result<uint64_t> r =
      b.fn(impl->state,
           std::span<const uint64_t>(raw.data(), std::max<size_t>(8, b.type.params.size())));
  if (!r.ok()) {
    // Returning false without a pending exception ends the instance without
    // anything in the module being able to catch it.
    impl->trap = r.status().Is(kErrProcExit) ? "" : b.label + ": " + r.status().message();
    return false;
  }
  if (b.type.results.empty()) {
    args.rval().setUndefined();
    return true;
  }
  return FromRaw(cx, *r, b.type.results[0], args.rval());
}

bool SupportedSignature(const FuncType& t) {
  auto ok = [](ValType v) { return v == ValType::kI32 || v == ValType::kI64; };
  return t.params.size() <= 16 && t.results.size() <= 1 &&
         std::all_of(t.params.begin(), t.params.end(), ok) &&
         std::all_of(t.results.begin(), t.results.end(), ok);
}

}  // namespace

std::span<uint8_t> Plugin::Impl::Linear(JSContext* cx) {
  if (memory == nullptr || !*memory) return {};
  JS::RootedValue buf(cx);
  if (!JS_GetProperty(cx, *memory, "buffer", &buf) || !buf.isObject()) {
    JS_ClearPendingException(cx);
    return {};
  }
  size_t len = 0;
  bool shared = false;
  uint8_t* data = nullptr;
  JS::GetArrayBufferLengthAndData(&buf.toObject(), &len, &shared, &data);
  return {data, len};
}

Status Plugin::Impl::Failure(JSContext* cx, std::string_view what) {
  needs_instance = true;
  std::string why;
  if (JS_IsExceptionPending(cx)) {
    why = PendingExceptionText(cx);
  } else if (state.exit_code) {
    why = fmt::format("exited with code {}", *state.exit_code);
  } else if (!trap.empty()) {
    why = trap;
  } else if (interrupt.load()) {
    why = "interrupted";
  } else {
    // Termination without a reason of ours: the engine ran out of memory.
    JS_GC(cx);
    why = "out of memory";
  }
  return Status::Of(kErrTrap, what.empty() ? why : fmt::format("{}: {}", what, why));
}

Status Plugin::Impl::Compile(JSContext* cx, JS::HandleObject global) {
  JS::RootedValue ns(cx), ctor(cx);
  if (!JS_GetProperty(cx, global, "WebAssembly", &ns) || !ns.isObject()) {
    return Errorf("the engine offers no WebAssembly");
  }
  JS::RootedObject nso(cx, &ns.toObject());
  if (!JS_GetProperty(cx, nso, "Module", &ctor)) return Failure(cx, "compile");
  JS::RootedObject ab(cx, JS::NewArrayBuffer(cx, info.patched.size()));
  if (!ab) return Failure(cx, "compile");
  {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    std::memcpy(JS::GetArrayBufferData(ab, &shared, nogc), info.patched.data(),
                info.patched.size());
  }
  JS::RootedValueArray<1> margs(cx);
  margs[0].setObject(*ab);
  JS::RootedObject mod(cx);
  if (!JS::Construct(cx, ctor, margs, &mod)) return Failure(cx, "compile");
  module->set(mod);
  return Status();
}

// Builds the import object once; instances are made from it again after a
// failed call.
Status Plugin::Impl::Link(JSContext* cx) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return Failure(cx, "link");
  for (const Import& imp : info.imports) {
    const std::string label = imp.module + "." + imp.name;
    if (imp.kind != ExternKind::kFunc) {
      return Errorf("unsupported import {} (only functions are offered)", Quote(label));
    }
    std::optional<ImportDef> def;
    if (imp.module == kEnvModule) {
      def = KernelImport(imp.name);
    } else if (imp.module == kWasiModule) {
      def = WasiImport(imp.name);
    } else if (imp.module == kUserModule) {
      for (const HostFunction& hf : options.host_functions) {
        if (hf.name != imp.name) continue;
        auto fn = hf.fn;
        def = ImportDef{hf.type, [fn](InstanceState& s, std::span<const uint64_t> a) {
                          HostCall call(s.memory, *s.ctx, s.binding);
                          return fn(call, a);
                        }};
      }
    } else if (imp.module == "env" && imp.name == "abort") {
      def = ImportDef{std::nullopt,
                      [](InstanceState&, std::span<const uint64_t>) -> Result<uint64_t> {
                        return Errorf("abort called");
                      }};
    }
    if (!def) return Errorf("unknown import {}", Quote(label));
    if (def->type && *def->type != imp.type) {
      return Errorf("import {} has type {}, the host offers {}", Quote(label), Describe(imp.type),
                    Describe(*def->type));
    }
    if (!SupportedSignature(imp.type)) {
      return Errorf("import {} has unsupported type {}", Quote(label), Describe(imp.type));
    }
    JS::RootedValue ns(cx);
    if (!JS_GetProperty(cx, obj, imp.module.c_str(), &ns)) return Failure(cx, "link");
    if (!ns.isObject()) {
      JSObject* o = JS_NewPlainObject(cx);
      if (o == nullptr) return Failure(cx, "link");
      ns.setObject(*o);
      if (!JS_SetProperty(cx, obj, imp.module.c_str(), ns)) return Failure(cx, "link");
    }
    JS::RootedObject nso(cx, &ns.toObject());
    JSFunction* fn =
        js::NewFunctionWithReserved(cx, ImportNative, imp.type.params.size(), 0, imp.name.c_str());
    if (fn == nullptr) return Failure(cx, "link");
    JS::RootedObject fobj(cx, JS_GetFunctionObject(fn));
    js::SetFunctionNativeReserved(fobj, 0, JS::Int32Value(static_cast<int32_t>(bindings.size())));
    bindings.push_back(Binding{label, imp.type, std::move(def->fn)});
    JS::RootedValue fv(cx, JS::ObjectValue(*fobj));
    if (!JS_SetProperty(cx, nso, imp.name.c_str(), fv)) return Failure(cx, "link");
  }
  imports->set(obj);
  return Status();
}

Status Plugin::Impl::Instantiate(JSContext* cx, const Context& ctx) {
  exports->set(nullptr);
  memory->set(nullptr);
  state.vars.clear();
  state.var_bytes = 0;
  trap.clear();
  needs_instance = true;
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedValue ns(cx), ctor(cx);
  if (!JS_GetProperty(cx, global, "WebAssembly", &ns) || !ns.isObject()) {
    return Errorf("the engine offers no WebAssembly");
  }
  JS::RootedObject nso(cx, &ns.toObject());
  if (!JS_GetProperty(cx, nso, "Instance", &ctor)) return Failure(cx, "instantiate");
  JS::RootedValueArray<2> iargs(cx);
  iargs[0].setObject(**module);
  iargs[1].setObject(**imports);
  JS::RootedObject inst(cx);
  state.BeginCall(ctx, nullptr);
  struct ClearCtx {
    InstanceState& s;
    ~ClearCtx() { s.ctx = nullptr; }
  } clear_ctx{state};
  if (!JS::Construct(cx, ctor, iargs, &inst)) return Failure(cx, "start");
  JS::RootedValue ex(cx), mem(cx);
  if (!JS_GetProperty(cx, inst, "exports", &ex) || !ex.isObject()) {
    return Failure(cx, "instantiate");
  }
  exports->set(&ex.toObject());
  if (const Export* m = info.FindExport("memory"); m && m->kind == ExternKind::kMemory) {
    if (!JS_GetProperty(cx, *exports, "memory", &mem)) return Failure(cx, "instantiate");
    if (mem.isObject()) memory->set(&mem.toObject());
  }
  // A command runs its "_start" once; a reactor, which is how kits build
  // plug-ins, exports "_initialize" instead.
  for (const char* start : {"_start", "_initialize"}) {
    const Export* e = info.FindExport(start);
    if (e == nullptr || e->kind != ExternKind::kFunc) continue;
    JS::RootedValue fn(cx), rv(cx);
    if (!JS_GetProperty(cx, *exports, start, &fn)) return Failure(cx, start);
    if (!JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray::empty(), &rv)) {
      if (state.exit_code && *state.exit_code == 0 && trap.empty()) break;  // clean exit
      return Failure(cx, start);
    }
    break;
  }
  needs_instance = false;
  return Status();
}

Result<std::string> Plugin::Impl::CallExport(JSContext* cx, std::string_view name,
                                             std::string_view input, const Context& ctx,
                                             void* binding) {
  if (needs_instance) OX_RETURN_IF_ERROR(Instantiate(cx, ctx));
  const Export* e = info.FindExport(name);
  if (e == nullptr || e->kind != ExternKind::kFunc) {
    return Errorf("no exported function {}", Quote(name));
  }
  const bool result_ok = e->type.results.empty() ||
                         (e->type.results.size() == 1 && e->type.results[0] == ValType::kI32);
  if (!e->type.params.empty() || !result_ok) {
    return Errorf("export {} has type {}, expected () -> (i32)", Quote(name), Describe(e->type));
  }
  state.BeginCall(ctx, binding);
  trap.clear();
  OX_ASSIGN_OR_RETURN(state.input_offset, state.memory.WriteBlock(input));
  state.input_length = input.size();
  JS::RootedValue fn(cx), rv(cx);
  const std::string fname(name);
  if (!JS_GetProperty(cx, *exports, fname.c_str(), &fn)) return Failure(cx, "");
  const bool ok = JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray::empty(), &rv);
  state.ctx = nullptr;
  state.binding = nullptr;
  if (!ok) {
    // A clean exit(0) ends the instance but counts as success.
    if (!(state.exit_code && *state.exit_code == 0 && trap.empty())) return Failure(cx, "");
    needs_instance = true;
  } else if (rv.isInt32() && rv.toInt32() != 0) {
    Result<std::string> msg = state.memory.ReadBlock(state.error_offset);
    if (msg.ok() && !msg->empty()) return Status::Of(kErrPluginError, *msg);
    return Status::Of(kErrPluginError,
                      fmt::format("plug-in returned non-zero exit code {}", rv.toInt32()));
  }
  Result<std::string> out = state.memory.Read(state.output_offset, state.output_length);
  if (!out.ok()) return out.status().Wrap("read output");
  return out;
}

void Plugin::Impl::Run(std::promise<Status>* started) {
  mozjs::ThreadContext tc(kHeapBytes);
  JSContext* jcx = tc.get();
  if (jcx == nullptr) {
    started->set_value(Errorf("cannot create an engine context"));
    return;
  }
  JS_SetContextPrivate(jcx, this);
  JS_AddInterruptCallback(jcx, OnInterrupt);
  {
    JS::RealmOptions ro;
    JS::RootedObject global(
        jcx, JS_NewGlobalObject(jcx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, ro));
    if (!global) {
      JS_ClearPendingException(jcx);
      started->set_value(Errorf("cannot create an engine global"));
      return;
    }
    JSAutoRealm realm(jcx, global);
    JS::PersistentRootedObject mod(jcx), imp(jcx), ex(jcx), mem(jcx);
    module = &mod;
    imports = &imp;
    exports = &ex;
    memory = &mem;
    state.linear = [this, jcx] { return Linear(jcx); };
    {
      std::lock_guard lock(mu);
      cx = jcx;
    }
    Status st = Compile(jcx, global);
    if (st.ok()) st = Link(jcx);
    started->set_value(st);
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return job || quit; });
        if (!job) break;
        work = std::move(job);
        job = nullptr;
      }
      work();
      {
        std::lock_guard lock(mu);
        job_done = true;
      }
      cv.notify_all();
    }
    {
      std::lock_guard lock(mu);
      cx = nullptr;
    }
    state.linear = nullptr;
    bindings.clear();
    module = imports = exports = memory = nullptr;
  }
  JS_SetContextPrivate(jcx, nullptr);
}

Status Plugin::Impl::RunFresh(const std::function<Status(const Context&)>& fn) {
  const auto deadline = Context::Clock::now() + options.timeout;
  const Context start_ctx = Context::Background().WithDeadline(deadline);
  return RunJob(Context::Background(), deadline, [&] { return fn(start_ctx); });
}

Status Plugin::Impl::RunJob(const Context& ctx, Context::Clock::time_point deadline,
                            const std::function<Status()>& fn) {
  Status result;
  std::unique_lock lock(mu);
  job_done = false;
  // Cleared before the job is posted, never by the worker when it takes the
  // job: a caller whose context was done already interrupts at once, and the
  // worker must not undo that.
  interrupt.store(false, std::memory_order_release);
  job = [&] { result = fn(); };
  cv.notify_all();
  std::optional<Status> cut;
  while (!job_done) {
    if (!cut) {
      const auto now = Context::Clock::now();
      if (now >= deadline) {
        cut = TimedOut();
      } else if (Status err = ctx.Err(); !err.ok()) {
        cut = err;
      }
      if (cut) {
        interrupt.store(true, std::memory_order_release);
        if (cx != nullptr) JS_RequestInterruptCallback(cx);
        continue;
      }
      cv.wait_until(lock, std::min(deadline, now + kCancelPoll));
    } else {
      cv.wait(lock);
    }
  }
  // Work that finished before the interrupt took effect keeps its result. A
  // failure at or after the limit is the limit's doing even when the work
  // stopped by itself before this caller looked (a host function whose
  // context ran out), so it is reported as the cut it is.
  if (!result.ok() && !cut) {
    if (Context::Clock::now() >= deadline) {
      cut = TimedOut();
    } else if (Status err = ctx.Err(); !err.ok()) {
      cut = err;
    }
  }
  if (cut && !result.ok()) return *cut;
  return result;
}

Plugin::Plugin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Plugin::~Plugin() { (void)Close(); }

Result<std::unique_ptr<Plugin>> Plugin::Create(std::string_view wasm, PluginOptions options) {
  mozjs::InitEngine();
  auto impl = std::make_unique<Impl>(std::move(options));
  OX_ASSIGN_OR_RETURN(impl->info, ReadBinary(wasm, impl->limit_pages));
  std::promise<Status> started;
  std::future<Status> ready = started.get_future();
  Impl* raw = impl.get();
  impl->worker = std::thread([raw, &started] { raw->Run(&started); });
  std::unique_ptr<Plugin> plugin(new Plugin(std::move(impl)));
  Status st = ready.get();
  if (st.ok()) {
    st = raw->RunFresh([raw](const Context& ctx) { return raw->Instantiate(raw->cx, ctx); });
  }
  if (!st.ok()) {
    (void)plugin->Close();
    return st;
  }
  return plugin;
}

bool Plugin::HasFunction(std::string_view name) const {
  const Export* e = impl_->info.FindExport(name);
  return e != nullptr && e->kind == ExternKind::kFunc;
}

Result<std::string> Plugin::Call(const Context& ctx, std::string_view name, std::string_view input,
                                 void* binding) {
  std::lock_guard call_lock(impl_->call_mu);
  if (impl_->closed) return Errorf("plug-in is closed");
  Impl* impl = impl_.get();
  // Host functions see the call's own time limit too, so that one waiting on
  // I/O (a provider's query) ends with the call instead of holding it open.
  const auto deadline = Context::Clock::now() + impl->options.timeout;
  const Context call_ctx = ctx.WithDeadline(deadline);
  std::optional<Result<std::string>> out;
  Status st = impl->RunJob(ctx, deadline, [&]() -> Status {
    out.emplace(impl->CallExport(impl->cx, name, input, call_ctx, binding));
    return out->ok() ? Status() : out->status();
  });
  if (!st.ok()) return st;
  return std::move(*out);
}

Status Plugin::Renew() {
  std::lock_guard call_lock(impl_->call_mu);
  if (impl_->closed) return Errorf("plug-in is closed");
  Impl* impl = impl_.get();
  return impl->RunFresh([impl](const Context& ctx) -> Status {
    return impl->needs_instance ? impl->Instantiate(impl->cx, ctx) : Status();
  });
}

Status Plugin::Close() {
  std::lock_guard call_lock(impl_->call_mu);
  if (impl_->closed) return Status();
  impl_->closed = true;
  {
    std::lock_guard lock(impl_->mu);
    impl_->quit = true;
  }
  impl_->cv.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
  return Status();
}

}  // namespace oxvane::wasm
