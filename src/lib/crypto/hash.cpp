/*
 * Wraps OpenSSL's one-shot digest and HMAC calls and returns raw bytes in a string. The output
 * string is sized before the call because OpenSSL writes straight into it, and a failed call or
 * unexpected length aborts the process, so callers have no error to handle. The hex form is built
 * on top of the raw digest.
 */
#include "lib/crypto/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "lib/base/strings.h"

namespace oxvane::crypto {

std::string Sha256(std::string_view data) {
  std::string md(kSha256Size, '\0');
  unsigned int len = 0;
  // Only an allocation failure inside OpenSSL makes this fail; nothing sensible
  // can follow from there.
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(md.data()), &len,
                 EVP_sha256(), nullptr) != 1 ||
      len != kSha256Size) {
    std::abort();
  }
  return md;
}

std::string Sha1(std::string_view data) {
  std::string md(kSha1Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(md.data()), &len,
                 EVP_sha1(), nullptr) != 1 ||
      len != kSha1Size) {
    std::abort();
  }
  return md;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view message) {
  std::string md(kSha256Size, '\0');
  unsigned int len = 0;
  // HMAC() takes a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  // The data() of an empty view may be null. The length passed is still 0, so the stand-by byte is
  // not read.
  const void* key_ptr = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
           reinterpret_cast<unsigned char*>(md.data()), &len) == nullptr ||
      len != kSha256Size) {
    std::abort();
  }
  return md;
}

std::string HexEncode(std::string_view data) {
  std::string out;
  AppendHexDigits(data, &out);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes a single length, so without this check it would read past the shorter
  // input.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace oxvane::crypto
