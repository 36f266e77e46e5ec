#pragma once

// What the host needs to know of a WebAssembly binary before compiling it: the
// signatures of its imports and exports, and its memories, whose maximum the
// host rewrites (the engine has no memory cap of its own).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace oxvane::wasm {

enum class ValType : uint8_t {
  kI32 = 0x7f,
  kI64 = 0x7e,
  kF32 = 0x7d,
  kF64 = 0x7c,
};

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};
// "(i64, i32) -> i64", for messages.
std::string Describe(const FuncType& t);

enum class ExternKind : uint8_t { kFunc = 0, kTable = 1, kMemory = 2, kGlobal = 3, kTag = 4 };

struct Import {
  std::string module;
  std::string name;
  ExternKind kind;
  FuncType type;  // for functions
};

struct Export {
  std::string name;
  ExternKind kind;
  FuncType type;  // for functions
};

struct BinaryInfo {
  std::vector<Import> imports;
  std::vector<Export> exports;
  // The binary to compile: the input with every defined memory's maximum set
  // to at most the cap.
  std::string patched;

  const Export* FindExport(std::string_view name) const;
};

// Reads `bytes` and caps its memories at `max_pages` pages of 64 KiB. Fails on a
// malformed binary, on a memory whose minimum exceeds the cap, on shared and
// 64-bit memories and on imported memories (the host offers none). Value types
// other than the four numbers are kept as read; the host refuses them where it
// would have to pass one.
Result<BinaryInfo> ReadBinary(std::string_view bytes, uint32_t max_pages);

}  // namespace oxvane::wasm
