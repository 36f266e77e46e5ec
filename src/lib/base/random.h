#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace oxvane {

// Fills `buf` with `n` bytes from the kernel's secure random source
// (getrandom(2)). Aborts the process if the source fails, which on Linux only
// happens when the kernel lacks the call: no caller can do anything better.
void SecureRandom(void* buf, size_t n);
std::string SecureRandomBytes(size_t n);

// A random version-4 UUID in canonical lower-case text form (36 characters).
std::string NewUUID();

// Keys for the records of one import, version-7 UUIDs that sort in the order
// they were drawn: a table ordered by such a key lists its records in the
// file's order. Every key of a batch carries the same millisecond, later than
// that of every batch begun before in this process (so a second import into
// the same table sorts after the first), followed by a counter that starts at
// a random point and grows by a random step, so keys stay hard to guess. The
// random bytes are drawn in blocks. Not thread-safe.
class TimeOrderedUUIDs {
 public:
  std::string Next();

 private:
  uint16_t Random16();

  unsigned char buf_[4096];
  size_t used_ = sizeof buf_;
  bool started_ = false;
  uint64_t ms_ = 0;
  uint64_t high_ = 0;  // the 12 counter bits after the version
  uint64_t low_ = 0;   // the 62 counter bits after the variant
};

}  // namespace oxvane
