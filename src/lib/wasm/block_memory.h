#pragma once

// The memory of the plug-in convention: blocks addressed by 64-bit offsets, kept
// by the host apart from the module's linear memory. Offset 0 is the null block
// (empty). Plug-ins read and write it byte-wise or in unaligned 8-byte words.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace oxvane::wasm {

class BlockMemory {
 public:
  // `limit_bytes` bounds the memory: an allocation beyond it fails.
  explicit BlockMemory(uint64_t limit_bytes) : limit_(limit_bytes) {}

  // A new block of `n` bytes (zeroed); 0 for n == 0 or when the limit is reached.
  uint64_t Alloc(uint64_t n);
  // Frees the block starting at `offset`; anything else is ignored.
  void Free(uint64_t offset);
  // The length of the live block starting at `offset`; 0 when none starts there.
  uint64_t Length(uint64_t offset) const;

  // Raw access anywhere inside the allocated range; false when out of bounds.
  bool Load(uint64_t offset, void* out, uint64_t n) const;
  bool Store(uint64_t offset, const void* in, uint64_t n);

  // The bytes of the block at `offset` (offset 0: empty), or an error.
  Result<std::string> ReadBlock(uint64_t offset) const;
  // `n` bytes from `offset`, which need not be a block start.
  Result<std::string> Read(uint64_t offset, uint64_t n) const;
  // A new block holding `bytes`; fails when the limit is reached.
  Result<uint64_t> WriteBlock(std::string_view bytes);

  // Drops every block; the backing storage is kept for reuse.
  void Reset();

 private:
  struct Block {
    uint64_t length;
    uint64_t capacity;
    bool free;
  };
  // Blocks start at kBase so that no block has offset 0.
  static constexpr uint64_t kBase = 8;

  uint64_t limit_;
  std::vector<uint8_t> bytes_;  // index = offset - kBase
  std::map<uint64_t, Block> blocks_;
};

}  // namespace oxvane::wasm
