#pragma once

// AES-256-GCM sealing and opening with an explicit 12-byte nonce. The sealed
// form is the ciphertext followed by the 16-byte authentication tag; callers
// that store it choose how to keep the nonce (usually in front of it).
// Thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace oxvane::crypto {

inline constexpr size_t kAes256KeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Opening data that was changed, or sealed under another key, nonce or
// additional data.
inline const ErrorKind kErrMessageAuthentication{"cipher: message authentication failed"};

// Errors: a key that is not 32 bytes ("invalid AES-256 key size <n>"), a nonce
// that is not 12 bytes ("invalid GCM nonce size <n>").
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad = {});

// Errors: the size errors of AesGcmSeal, kErrMessageAuthentication (also for
// input shorter than the tag).
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad = {});

}  // namespace oxvane::crypto
