// The convention's kernel, "extism:host/env", over the host-side BlockMemory.
// Module kits import up to all of these; their signatures are fixed by the
// convention.

#include <cstring>
#include <unordered_map>

#include "lib/base/log.h"
#include "lib/wasm/imports.h"

namespace oxvane::wasm {
namespace {

constexpr ValType I32 = ValType::kI32;
constexpr ValType I64 = ValType::kI64;
// Variables a plug-in may keep across calls, in bytes of keys and values.
constexpr uint64_t kVarLimitBytes = 1 << 20;

// Log levels as get_log_level reports them; kits skip calls below it.
enum LogLevel : int32_t { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };
constexpr int32_t kHostLogLevel = kInfo;

Status OutOfBounds(std::string_view fn, uint64_t offset) {
  return Errorf("{}: offset {} is out of bounds", fn, offset);
}

template <typename T>
Result<uint64_t> LoadAt(const BlockMemory& m, std::string_view fn, uint64_t offset) {
  T v{};
  if (!m.Load(offset, &v, sizeof v)) return OutOfBounds(fn, offset);
  return static_cast<uint64_t>(v);
}

template <typename T>
Result<uint64_t> StoreAt(BlockMemory& m, std::string_view fn, uint64_t offset, uint64_t value) {
  const T v = static_cast<T>(value);
  if (!m.Store(offset, &v, sizeof v)) return OutOfBounds(fn, offset);
  return uint64_t{0};
}

// Offsets relative to the start of the input block.
Result<uint64_t> InputOffset(const InstanceState& s, std::string_view fn, uint64_t i, uint64_t n) {
  if (i > s.input_length || n > s.input_length - i) return OutOfBounds(fn, i);
  return s.input_offset + i;
}

ImportFn LogAt(int32_t level, const char* word) {
  return [level, word](InstanceState& s, std::span<const uint64_t> a) -> Result<uint64_t> {
    if (level < kHostLogLevel) return uint64_t{0};
    Result<std::string> msg = s.memory.ReadBlock(a[0]);
    if (!msg.ok()) return msg.status().Wrap("log");
    log::Printf("wasm[{}]: {}: {}", s.name, word, *msg);
    return uint64_t{0};
  };
}

using Table = std::unordered_map<std::string_view, ImportDef>;

const Table& Kernel() {
  static const Table table = {
      {"alloc",
       {FuncType{{I64}, {I64}},
        [](InstanceState& s, auto a) -> Result<uint64_t> { return s.memory.Alloc(a[0]); }}},
      {"free",
       {FuncType{{I64}, {}},
        [](InstanceState& s, auto a) -> Result<uint64_t> {
          s.memory.Free(a[0]);
          return uint64_t{0};
        }}},
      {"length",
       {FuncType{{I64}, {I64}},
        [](InstanceState& s, auto a) -> Result<uint64_t> { return s.memory.Length(a[0]); }}},
      {"length_unsafe",
       {FuncType{{I64}, {I64}},
        [](InstanceState& s, auto a) -> Result<uint64_t> { return s.memory.Length(a[0]); }}},
      {"load_u8",
       {FuncType{{I64}, {I32}},
        [](InstanceState& s, auto a) { return LoadAt<uint8_t>(s.memory, "load_u8", a[0]); }}},
      {"load_u64",
       {FuncType{{I64}, {I64}},
        [](InstanceState& s, auto a) { return LoadAt<uint64_t>(s.memory, "load_u64", a[0]); }}},
      {"store_u8",
       {FuncType{{I64, I32}, {}},
        [](InstanceState& s, auto a) {
          return StoreAt<uint8_t>(s.memory, "store_u8", a[0], a[1]);
        }}},
      {"store_u64",
       {FuncType{{I64, I64}, {}},
        [](InstanceState& s, auto a) {
          return StoreAt<uint64_t>(s.memory, "store_u64", a[0], a[1]);
        }}},
      {"input_length",
       {FuncType{{}, {I64}},
        [](InstanceState& s, auto) -> Result<uint64_t> { return s.input_length; }}},
      {"input_offset",
       {FuncType{{}, {I64}},
        [](InstanceState& s, auto) -> Result<uint64_t> { return s.input_offset; }}},
      {"input_load_u8",
       {FuncType{{I64}, {I32}},
        [](InstanceState& s, auto a) -> Result<uint64_t> {
          OX_ASSIGN_OR_RETURN(uint64_t at, InputOffset(s, "input_load_u8", a[0], 1));
          return LoadAt<uint8_t>(s.memory, "input_load_u8", at);
        }}},
      {"input_load_u64",
       {FuncType{{I64}, {I64}},
        [](InstanceState& s, auto a) -> Result<uint64_t> {
          OX_ASSIGN_OR_RETURN(uint64_t at, InputOffset(s, "input_load_u64", a[0], 8));
          return LoadAt<uint64_t>(s.memory, "input_load_u64", at);
        }}},
      {"output_set",
       {FuncType{{I64, I64}, {}},
        [](InstanceState& s, auto a) -> Result<uint64_t> {
          s.output_offset = a[0];
          s.output_length = a[1];
          return uint64_t{0};
        }}},
      {"output_length",
       {FuncType{{}, {I64}},
        [](InstanceState& s, auto) -> Result<uint64_t> { return s.output_length; }}},
      {"output_offset",
       {FuncType{{}, {I64}},
        [](InstanceState& s, auto) -> Result<uint64_t> { return s.output_offset; }}},
      {"error_set",
       {FuncType{{I64}, {}},
        [](InstanceState& s, auto a) -> Result<uint64_t> {
          s.error_offset = a[0];
          return uint64_t{0};
        }}},
      {"error_get",
       {FuncType{{}, {I64}},
        [](InstanceState& s, auto) -> Result<uint64_t> { return s.error_offset; }}},
      {"memory_bytes",
       {FuncType{{}, {I64}}, [](InstanceState&, auto) -> Result<uint64_t> { return uint64_t{0}; }}},
      {"reset",
       {FuncType{{}, {}},
        [](InstanceState& s, auto) -> Result<uint64_t> {
          s.memory.Reset();
          s.input_offset = s.input_length = s.output_offset = s.output_length = 0;
          s.error_offset = 0;
          return uint64_t{0};
        }}},
      // No configuration is given to plug-ins.
      {"config_get",
       {FuncType{{I64}, {I64}},
        [](InstanceState&, auto) -> Result<uint64_t> { return uint64_t{0}; }}},
      {"var_get",
       {FuncType{{I64}, {I64}},
        [](InstanceState& s, auto a) -> Result<uint64_t> {
          OX_ASSIGN_OR_RETURN(std::string key, s.memory.ReadBlock(a[0]));
          auto it = s.vars.find(key);
          if (it == s.vars.end()) return uint64_t{0};
          return s.memory.WriteBlock(it->second);
        }}},
      {"var_set",
       {FuncType{{I64, I64}, {}},
        [](InstanceState& s, auto a) -> Result<uint64_t> {
          OX_ASSIGN_OR_RETURN(std::string key, s.memory.ReadBlock(a[0]));
          if (auto it = s.vars.find(key); it != s.vars.end()) {
            s.var_bytes -= it->first.size() + it->second.size();
            s.vars.erase(it);
          }
          if (a[1] == 0) return uint64_t{0};  // offset 0 removes the variable
          OX_ASSIGN_OR_RETURN(std::string value, s.memory.ReadBlock(a[1]));
          if (s.var_bytes + key.size() + value.size() > kVarLimitBytes) {
            return Errorf("var_set: variables exceed {} bytes", kVarLimitBytes);
          }
          s.var_bytes += key.size() + value.size();
          s.vars.emplace(std::move(key), std::move(value));
          return uint64_t{0};
        }}},
      {"log_trace", {FuncType{{I64}, {}}, LogAt(kTrace, "trace")}},
      {"log_debug", {FuncType{{I64}, {}}, LogAt(kDebug, "debug")}},
      {"log_info", {FuncType{{I64}, {}}, LogAt(kInfo, "info")}},
      {"log_warn", {FuncType{{I64}, {}}, LogAt(kWarn, "warn")}},
      {"log_error", {FuncType{{I64}, {}}, LogAt(kError, "error")}},
      {"get_log_level",
       {FuncType{{}, {I32}},
        [](InstanceState&, auto) -> Result<uint64_t> {
          return static_cast<uint64_t>(kHostLogLevel);
        }}},
      // No outgoing host is allowed: a request fails the call, as it does for a
      // host missing from an allow-list. The request is not quoted: its headers
      // may carry credentials, and the failure is logged.
      {"http_request",
       {FuncType{{I64, I64}, {I64}},
        [](InstanceState&, auto) -> Result<uint64_t> {
          return Errorf("http_request: outgoing HTTP is not allowed");
        }}},
      {"http_status_code",
       {FuncType{{}, {I32}}, [](InstanceState&, auto) -> Result<uint64_t> { return uint64_t{0}; }}},
      {"http_headers",
       {FuncType{{}, {I64}}, [](InstanceState&, auto) -> Result<uint64_t> { return uint64_t{0}; }}},
  };
  return table;
}

}  // namespace

std::optional<ImportDef> KernelImport(std::string_view name) {
  const Table& t = Kernel();
  auto it = t.find(name);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

}  // namespace oxvane::wasm
