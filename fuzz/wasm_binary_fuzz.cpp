// The module reader sees every byte of a plug-in file before the engine does;
// it must never read out of bounds, and its rewritten binary must read back the
// same, already within the cap.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/wasm/binary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t cap = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto info = oxvane::wasm::ReadBinary(bytes, cap);
  if (!info.ok()) return 0;
  auto again = oxvane::wasm::ReadBinary(info->patched, cap);
  if (!again.ok() || again->patched != info->patched ||
      again->imports.size() != info->imports.size() ||
      again->exports.size() != info->exports.size()) {
    std::abort();
  }
  return 0;
}
