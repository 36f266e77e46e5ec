#include "lib/wasm/block_memory.h"

#include <cstring>

namespace oxvane::wasm {
namespace {
constexpr uint64_t kAlign = 8;
uint64_t RoundUp(uint64_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
}  // namespace

uint64_t BlockMemory::Alloc(uint64_t n) {
  if (n == 0 || n > limit_) return 0;
  // Plug-ins allocate and free a few blocks per call, and the memory is reset
  // between calls: first fit over freed blocks is enough.
  for (auto& [offset, b] : blocks_) {
    if (b.free && b.capacity >= n) {
      b.free = false;
      b.length = n;
      std::memset(bytes_.data() + (offset - kBase), 0, n);
      return offset;
    }
  }
  const uint64_t capacity = RoundUp(n);
  const uint64_t offset = kBase + bytes_.size();
  if (bytes_.size() + capacity > limit_) return 0;
  bytes_.resize(bytes_.size() + capacity, 0);
  blocks_[offset] = Block{n, capacity, false};
  return offset;
}

void BlockMemory::Free(uint64_t offset) {
  auto it = blocks_.find(offset);
  if (it == blocks_.end() || it->second.free) return;
  it->second.free = true;
  // Give the top of the memory back, so that a loop of alloc and free stays small.
  while (!blocks_.empty() && std::prev(blocks_.end())->second.free) {
    auto last = std::prev(blocks_.end());
    bytes_.resize(last->first - kBase);
    blocks_.erase(last);
  }
}

uint64_t BlockMemory::Length(uint64_t offset) const {
  auto it = blocks_.find(offset);
  return it == blocks_.end() || it->second.free ? 0 : it->second.length;
}

bool BlockMemory::Load(uint64_t offset, void* out, uint64_t n) const {
  if (offset < kBase || offset - kBase > bytes_.size() || n > bytes_.size() - (offset - kBase)) {
    return false;
  }
  std::memcpy(out, bytes_.data() + (offset - kBase), n);
  return true;
}

bool BlockMemory::Store(uint64_t offset, const void* in, uint64_t n) {
  if (offset < kBase || offset - kBase > bytes_.size() || n > bytes_.size() - (offset - kBase)) {
    return false;
  }
  std::memcpy(bytes_.data() + (offset - kBase), in, n);
  return true;
}

Result<std::string> BlockMemory::Read(uint64_t offset, uint64_t n) const {
  if (n == 0) return std::string();
  std::string out(n, '\0');
  if (!Load(offset, out.data(), n)) {
    return Errorf("memory range at offset {} with length {} is out of bounds", offset, n);
  }
  return out;
}

Result<std::string> BlockMemory::ReadBlock(uint64_t offset) const {
  if (offset == 0) return std::string();
  const uint64_t n = Length(offset);
  if (n == 0) return Errorf("no memory block at offset {}", offset);
  return Read(offset, n);
}

Result<uint64_t> BlockMemory::WriteBlock(std::string_view bytes) {
  if (bytes.empty()) return uint64_t{0};
  const uint64_t offset = Alloc(bytes.size());
  if (offset == 0) return Errorf("out of plug-in memory ({} bytes requested)", bytes.size());
  (void)Store(offset, bytes.data(), bytes.size());
  return offset;
}

void BlockMemory::Reset() {
  bytes_.clear();
  blocks_.clear();
}

}  // namespace oxvane::wasm
