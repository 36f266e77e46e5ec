#include "lib/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace oxvane {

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

std::string FormatUUIDv4(const unsigned char* random16) {
  unsigned char b[16];
  std::memcpy(b, random16, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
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

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  SecureRandom(b, sizeof b);
  return FormatUUIDv4(b);
}

std::string UUIDBatch::Next() {
  if (used_ + 16 > sizeof buf_) {
    SecureRandom(buf_, sizeof buf_);
    used_ = 0;
  }
  std::string out = FormatUUIDv4(buf_ + used_);
  used_ += 16;
  return out;
}

}  // namespace oxvane
