#pragma once

// The SpiderMonkey engine, shared by every part of the process that runs
// JavaScript or WebAssembly. The engine is set up once per process; each thread
// that runs code owns its own JSContext (a context never moves between threads).

#include <cstddef>

struct JSContext;

namespace oxvane::mozjs {

// Sets the engine up for the process: JS_Init, WebAssembly memories without the
// multi-gigabyte address-space reservation, and a first context that is kept
// for the life of the process. Idempotent and thread-safe, but the first call
// must happen before any other thread uses the engine (the engine requires that
// the first context is created single-threaded), so the composition root and
// test mains call it early.
void InitEngine();

// A context owned by the calling thread, destroyed with this object on the same
// thread. On the thread that called InitEngine first it is the engine's first
// context, lent out (one ThreadContext there at a time) and kept alive. Starting one is cheap (a
// millisecond or two): the engine's self-hosted code is shared from the first context.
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
  bool owned_ = true;
};

}  // namespace oxvane::mozjs
