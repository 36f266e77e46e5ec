#pragma once

#include <cstddef>
#include <string>

namespace oxvane {

// Fills `buf` with `n` bytes from the kernel's secure random source
// (getrandom(2)). Aborts the process if the source fails, which on Linux only
// happens when the kernel lacks the call: no caller can do anything better.
void SecureRandom(void* buf, size_t n);
std::string SecureRandomBytes(size_t n);

// A random version-4 UUID in canonical lower-case text form (36 characters).
std::string NewUUID();

// NewUUID for bulk work (a generated key per imported record): the random
// bytes are drawn in blocks, one system call per 256 UUIDs. Not thread-safe.
class UUIDBatch {
 public:
  std::string Next();

 private:
  unsigned char buf_[4096];
  size_t used_ = sizeof buf_;
};

}  // namespace oxvane
