#pragma once

// SHA-1, SHA-256 and HMAC-SHA-256 digests, hex text and constant-time comparison.
// All functions are pure and thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace oxvane::crypto {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha1Size = 20;

// The 32-byte digest.
std::string Sha256(std::string_view data);
// The digest as 64 lower-case hex characters.
std::string Sha256Hex(std::string_view data);

// The 20-byte SHA-1 digest, for name-based (version 5) UUIDs only; never for
// anything that must resist collisions.
std::string Sha1(std::string_view data);

// The 32-byte HMAC-SHA-256 of `message` under `key` (any key length).
std::string HmacSha256(std::string_view key, std::string_view message);

// Lower-case hex of arbitrary bytes.
std::string HexEncode(std::string_view data);

// True when `a` and `b` are equal. Takes the same time for every pair of inputs
// of the same length (only the lengths leak), so secrets may be compared with it.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace oxvane::crypto
