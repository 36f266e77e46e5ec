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

}  // namespace oxvane
