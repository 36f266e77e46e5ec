#pragma once

// Short JavaScript programs on SpiderMonkey: compile once, run many times, each
// run in a fresh global with host objects, under a time limit.
//
// A program is compiled to a stencil once and kept in its encoded form, so any
// thread can run it: each thread decodes it on first use into a small cache of
// its own. A run happens on the calling thread, in that thread's engine
// context, with the JITs off (short runs in fresh realms gain nothing from them
// and would serialise threads on executable-memory changes). The context is
// created on first use and kept for the thread's next runs while the process
// keeps at most kMaxKeptContexts; a thread that ends a run with more kept
// frees its own (a context is only ever destroyed by its thread), and every
// context goes when its thread ends or calls ReleaseThreadContext. So a server
// with a thread per connection holds at most that many between requests,
// however many connections have run scripts.
//
// Memory: every run has a budget for what it allocates outside the engine's
// heap (kRunMemoryBytes; see lib/mozjs/allocation_budget.h), so a script can
// neither hold nor copy gigabytes in one native call.
//
// Time limit: one watchdog thread for the process interrupts a run whose time is
// up. The interrupt cannot be caught by the script (finally blocks do not run)
// and leaves the context usable; each run has its own generation, so a timer
// that fires late never stops the next run.
//
// Promises and async functions: there is no event loop and there are no
// timers. After the program returns, the queue of promise reactions is drained
// once (reactions may queue more; all run, still under the same time limit).
// When the program's result is a promise, its settled value is the result and
// its rejection counts as an uncaught exception; a promise still pending after
// the drain fails the run with kErrPromisePending. Reactions still queued when
// a run ends (time limit) are dropped, never carried into the next run.
// Rejections nobody handles are not reported.
//
// The global has the standard library only: no console, no module loader, no
// timers, and no WebAssembly (the engine maps its memories outside every
// budget).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <jsapi.h>

#include "lib/base/result.h"
#include "lib/base/status.h"

namespace oxvane::js {

inline const ErrorKind kErrTimedOut{"script execution timed out"};
// The run needed more memory than its budget (or than all runs together may
// hold); the message names the run's budget.
inline const ErrorKind kErrMemoryLimit{"script memory limit reached"};

// Memory a run may hold outside the engine's collected heap (contents of
// array buffers, characters of long strings, elements of arrays, tables of
// maps and sets), and what all runs in progress may hold together. Beyond
// either, the allocation fails (a large one at once, a small one at the
// script's next step) and the run ends with kErrMemoryLimit.
inline constexpr size_t kRunMemoryBytes = size_t{128} << 20;
inline constexpr size_t kScriptsMemoryBytes = size_t{1} << 30;
// The script threw and nothing caught it; the message describes the exception.
inline const ErrorKind kErrUncaught{"uncaught exception"};
inline const ErrorKind kErrPromisePending{"the promise returned by the script never settled"};

// A compiled program, immutable and shareable between threads.
class Program {
 public:
  const std::string& name() const { return name_; }
  uint64_t id() const { return id_; }
  const std::vector<uint8_t>& encoded() const { return encoded_; }

 private:
  friend Result<std::shared_ptr<const Program>> Compile(std::string_view, std::string_view);
  std::string name_;
  uint64_t id_ = 0;
  std::vector<uint8_t> encoded_;
};

// Compiles `source` as a strict-mode global script named `name` (the name shows
// in locations of errors). A syntax error gives an error whose message is the
// engine's description with its location ("SyntaxError: ... at name:line:col").
Result<std::shared_ptr<const Program>> Compile(std::string_view name, std::string_view source);

struct RunSpec {
  const Program* program = nullptr;
  // At most this long from the start of the program (after `setup`); zero or
  // less: no limit.
  std::chrono::milliseconds limit{0};
  // The run's memory budget outside the engine's heap.
  size_t memory = kRunMemoryBytes;
  // Returned by RunData during the run, for the host functions.
  void* data = nullptr;
  // Defines the host objects on the fresh global (inside its realm). Return
  // false with an exception pending (or out of memory) to fail the run.
  std::function<bool(JSContext*, JS::HandleObject global)> setup;
  // Sees the program's result (undefined when it returned none).
  std::function<void(JSContext*, JS::HandleValue result)> on_result;
  // Sees the value of an uncaught exception before the run fails with it.
  std::function<void(JSContext*, JS::HandleValue thrown)> on_exception;
};

// Runs a program once. Errors: kErrTimedOut; kErrMemoryLimit; kErrUncaught
// (message: the exception's description with its location);
// kErrPromisePending; a failed setup; "out of memory"; "engine context
// unavailable"; a nested run on the same thread is refused.
Status Run(const RunSpec& spec);

// Contexts kept between runs, process-wide; runs in progress on more threads
// at once each have theirs until they end. A kept context holds a few MiB;
// making one costs a few milliseconds and serialises threads on the engine's
// locks, so a bound under the connections that run scripts at once costs
// throughput.
inline constexpr size_t kMaxKeptContexts = 32;
// Garbage one context may hold: fresh globals and what their runs built are
// garbage once the run ends, and a full collection follows the run after
// which the garbage of runs since the last one (heap growth and the runs'
// memory outside the heap) passes this. So the kept contexts hold at most
// kMaxKeptContexts times this beyond their live data, whether they run often
// or seldom. Kept low because contexts that share a steady load each run
// seldom: a few MiB each would take minutes to fill, and the process's memory
// would climb all that time.
inline constexpr size_t kContextGarbageBytes = size_t{1} << 20;

// Contexts that exist now in the process (kept, or running).
size_t KeptContexts();

// Frees the calling thread's context and its decoded programs now, unless a
// run is in progress on it; the thread's next run starts a new one. For a
// thread that is about to hand memory back to the system.
void ReleaseThreadContext();

// The `data` of the run in progress on this context.
void* RunData(JSContext* cx);

// True once the run in progress has reached its time limit: a host function
// that returns after a long wait should then return false without setting an
// exception, which ends the run at once.
bool TimeIsUp(JSContext* cx);

// Throws a JavaScript Error with this message (UTF-8) into the script.
void ThrowError(JSContext* cx, std::string_view message);

// UTF-8 text of a JavaScript string.
std::string ToUtf8(JSContext* cx, JSString* s);
// A JavaScript string of UTF-8 text; nullptr on out of memory.
JSString* NewString(JSContext* cx, std::string_view utf8);

}  // namespace oxvane::js
