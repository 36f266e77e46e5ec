/*
 * Draws bytes from the kernel and turns them into UUID text. NewUUID uses 16 fresh bytes per call,
 * while TimeOrderedUUIDs works in batches: its first Next takes a millisecond and a random counter
 * start, and later calls only step the counter. The atomic last_batch_ms is shared by all its
 * objects and keeps their batches in order.
 */
#include "lib/base/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace oxvane {

// getrandom may deliver fewer bytes than asked, so the loop advances by what arrived until n is
// zero.
void SecureRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("secure random source failed\n", stderr);
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string SecureRandomBytes(size_t n) {
  std::string out(n, '\0');
  SecureRandom(out.data(), n);
  return out;
}

namespace {

// The canonical lower-case text of 16 bytes, version and variant already set.
std::string FormatUUID(const unsigned char* b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string FormatUUIDv4(const unsigned char* random16) {
  unsigned char b[16];
  std::memcpy(b, random16, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return FormatUUID(b);
}

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  SecureRandom(b, sizeof b);
  return FormatUUIDv4(b);
}

namespace {

constexpr uint64_t kLowBits = 62;
constexpr uint64_t kLowLimit = uint64_t{1} << kLowBits;
constexpr uint64_t kHighLimit = uint64_t{1} << 12;

// The millisecond of the last batch begun in this process.
std::atomic<uint64_t> last_batch_ms{0};

uint64_t NextBatchMillisecond() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  uint64_t ms = now > 0 ? static_cast<uint64_t>(now) : 0;
  uint64_t last = last_batch_ms.load();
  for (;;) {
    // With last at 1000, a clock reading of 1000 or 990 gives 1001. A failed exchange reloads
    // last, so the choice is made again.
    const uint64_t mine = ms > last ? ms : last + 1;
    if (last_batch_ms.compare_exchange_weak(last, mine)) return mine & ((uint64_t{1} << 48) - 1);
  }
}

}  // namespace

uint16_t TimeOrderedUUIDs::Random16() {
  // used_ starts at the buffer's size, so the first call fills it; a block then serves 2048 draws.
  if (used_ + 2 > sizeof buf_) {
    SecureRandom(buf_, sizeof buf_);
    used_ = 0;
  }
  const uint16_t v = static_cast<uint16_t>((buf_[used_] << 8) | buf_[used_ + 1]);
  used_ += 2;
  return v;
}

std::string TimeOrderedUUIDs::Next() {
  if (!started_ || high_ >= kHighLimit) {
    // A counter that ran out (after some 2^57 keys) takes the next millisecond.
    started_ = true;
    ms_ = NextBatchMillisecond();
    // The top counter bit starts clear, leaving room for 2^73 steps.
    high_ = Random16() & 0x7FF;
    low_ = 0;
    for (int i = 0; i < 4; ++i) low_ = (low_ << 16) | Random16();
    low_ &= kLowLimit - 1;
  } else {
    // The step is 1 to 65536, never 0, so keys strictly increase. Passing 2^62 carries into high_.
    low_ += 1 + Random16();
    if (low_ >= kLowLimit) {
      low_ -= kLowLimit;
      ++high_;
      if (high_ >= kHighLimit) return Next();
    }
  }
  unsigned char b[16];
  // Big-endian order makes the text sort by millisecond, then high_, then low_.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms_ >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(0x70 | (high_ >> 8));
  b[7] = static_cast<unsigned char>(high_);
  b[8] = static_cast<unsigned char>(0x80 | (low_ >> 56));
  for (int i = 9; i < 16; ++i) b[i] = static_cast<unsigned char>(low_ >> (8 * (15 - i)));
  return FormatUUID(b);
}

}  // namespace oxvane
