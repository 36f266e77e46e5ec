#pragma once

// A WebAssembly plug-in under the Extism convention, with WASI, on SpiderMonkey.
//
// One Plugin is one instance of one module. It runs on a thread of its own that
// owns the engine context, so any thread may call it; calls are serialised.
// Every call and the instantiation run under a time limit, enforced by
// interrupting the engine; the module's linear memory is capped in pages. A call
// that trapped, ran out of memory, was cut off or exited leaves the instance
// half-run, so the instance is rebuilt before the next call.
//
// Imports the host offers:
// - "extism:host/env": the convention's kernel (input, output, errors, blocks of
//   host-side memory, variables, logging, HTTP refused for every host);
// - "wasi_snapshot_preview1": standard output and error are the process's own,
//   no arguments, no environment, no pre-opened directories, clocks (sleeps
//   end with the call), random bytes from the system's secure source; the rest
//   answers ENOSYS or EBADF;
// - "extism:host/user": the host functions given in PluginOptions;
// - "env" "abort" (AssemblyScript's default abort), which traps.
// Anything else makes the instantiation fail, naming the import.
//
// Call protocol: the input becomes the input block, the export is called by
// name with no arguments; it returns an i32 (or nothing, taken as 0). Non-zero
// is a failure carrying the message the plug-in set with error_set.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/status.h"
#include "lib/wasm/binary.h"
#include "lib/wasm/block_memory.h"

namespace oxvane::wasm {

// The memory cap when a plug-in names none: 256 MiB.
inline constexpr uint32_t kDefaultMemoryLimitPages = 4096;

inline const ErrorKind kErrCallTimeout{"call timed out"};
inline const ErrorKind kErrTrap{"plug-in trapped"};
inline const ErrorKind kErrPluginError{"plug-in reported an error"};

// What a host function sees of the call in progress. It runs on the plug-in's
// thread while the caller of Plugin::Call waits.
class HostCall {
 public:
  HostCall(BlockMemory& memory, const Context& ctx, void* binding)
      : memory_(memory), ctx_(ctx), binding_(binding) {}
  // The convention's memory, where requests and answers are exchanged.
  BlockMemory& memory() { return memory_; }
  // The context the call runs under: the caller's, ending at the time limit.
  const Context& context() const { return ctx_; }
  // What the caller handed to Plugin::Call.
  void* binding() const { return binding_; }

 private:
  BlockMemory& memory_;
  const Context& ctx_;
  void* binding_;
};

struct HostFunction {
  std::string name;  // imported from "extism:host/user"
  FuncType type;     // the signature a module must import it with
  // The single result (ignored when the type has none). An error traps the
  // plug-in with the error's text.
  std::function<Result<uint64_t>(HostCall&, std::span<const uint64_t> args)> fn;
};

struct PluginOptions {
  std::string name;                 // names the plug-in in its log lines
  uint32_t memory_limit_pages = 0;  // 0: kDefaultMemoryLimitPages
  std::chrono::milliseconds timeout{5000};
  std::vector<HostFunction> host_functions;
};

class Plugin {
 public:
  // Compiles and instantiates `wasm`, running "_start" or else "_initialize"
  // when exported. Fails on a malformed or unlinkable module, a start function
  // that traps, exits non-zero or runs past the time limit.
  static Result<std::unique_ptr<Plugin>> Create(std::string_view wasm, PluginOptions options);
  ~Plugin();  // Close()
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // True when the module exports a function of that name.
  bool HasFunction(std::string_view name) const;

  // Runs the export with `input` as the input block and returns the output
  // block. Cut off at the time limit (kErrCallTimeout) and when `ctx` is done
  // (its error). Thread-safe; calls wait for each other.
  Result<std::string> Call(const Context& ctx, std::string_view name, std::string_view input,
                           void* binding = nullptr);

  // Rebuilds the instance now when the last call left it half-run (a trap, a
  // time-out, an exit), so that the next call starts at once on a fresh one;
  // nothing happens otherwise. The start function runs under the time limit.
  Status Renew();

  // Ends the instance and its thread. Later calls fail. Idempotent.
  Status Close();

  struct Impl;  // opaque; public only for the engine's callbacks

 private:
  explicit Plugin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxvane::wasm
