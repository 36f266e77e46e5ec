#pragma once

// The host side of the imports every plug-in may use: the convention's kernel
// ("extism:host/env") and WASI preview 1. Internal to lib/wasm.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/wasm/binary.h"
#include "lib/wasm/block_memory.h"

namespace oxvane::wasm {

// Returned by proc_exit: the instance stops at once, without a trap.
inline const ErrorKind kErrProcExit{"plug-in exited"};

// The state the imports read and change. Owned by the plug-in's thread.
struct InstanceState {
  explicit InstanceState(uint64_t memory_limit_bytes) : memory(memory_limit_bytes) {}

  std::string name;  // for log lines
  BlockMemory memory;
  uint64_t input_offset = 0;
  uint64_t input_length = 0;
  uint64_t output_offset = 0;
  uint64_t output_length = 0;
  uint64_t error_offset = 0;
  // Variables live across calls (not across re-instantiation).
  std::map<std::string, std::string, std::less<>> vars;
  uint64_t var_bytes = 0;
  std::optional<int32_t> exit_code;
  const Context* ctx = nullptr;
  void* binding = nullptr;
  // The module's linear memory as it is now (it moves when it grows); an
  // empty span when the module exports none.
  std::function<std::span<uint8_t>()> linear;

  // Clears what one call leaves behind, keeping the variables.
  void BeginCall(const Context& call_ctx, void* call_binding) {
    memory.Reset();
    input_offset = input_length = output_offset = output_length = error_offset = 0;
    exit_code.reset();
    ctx = &call_ctx;
    binding = call_binding;
  }
};

// An import's implementation: the single result (ignored when there is none), or
// an error, which traps the plug-in (kErrProcExit ends it cleanly).
using ImportFn = std::function<Result<uint64_t>(InstanceState&, std::span<const uint64_t>)>;

struct ImportDef {
  std::optional<FuncType> type;  // the required signature; none: any is accepted
  ImportFn fn;
};

// The kernel function of that name, or none.
std::optional<ImportDef> KernelImport(std::string_view name);
// The WASI function of that name; unknown names get a stub answering ENOSYS.
ImportDef WasiImport(std::string_view name);

}  // namespace oxvane::wasm
