#pragma once

// The SpiderMonkey engine, shared by every part of the process that runs
// JavaScript or WebAssembly. The engine is set up once per process; each thread
// that runs code owns its own JSContext (a context never moves between threads).

#include <cstddef>

struct JSContext;

namespace oxvane::mozjs {

// Sets the engine up for the process, on a thread of its own that lives until
// the process ends: JS_Init, WebAssembly memories without the multi-gigabyte
// address-space reservation, and a first context whose self-hosted code every
// later context starts from. Returns once that is done; idempotent and
// thread-safe, and callers that come while the engine is being set up wait
// for it, so the engine is set up single-threaded as it requires. At exit the
// engine is shut down on that thread (when no context is left).
void InitEngine();

// Begins setting the engine up (as InitEngine) without waiting for it, so
// that a process can do its other work meanwhile: the server calls this once
// it listens, and the first script or module waits only for what is left.
void StartEngine();

// A context owned by the calling thread, destroyed with this object on the same
// thread (one at a time per thread). Starting one is cheap (a millisecond or
// two): the engine's self-hosted code is shared from the first context.
class ThreadContext {
 public:
  // `heap_bytes` caps the garbage-collected heap (not WebAssembly memories).
  explicit ThreadContext(size_t heap_bytes);
  ~ThreadContext();
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  // nullptr when the engine could not create the context (out of memory).
  JSContext* get() const { return cx_; }

 private:
  JSContext* cx_ = nullptr;
};

}  // namespace oxvane::mozjs
