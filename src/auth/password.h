#pragma once

// Login password hashing: bcrypt at cost 10 through libcrypt. Thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace oxvane::auth {

inline constexpr int kBcryptCost = 10;
// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;

// Why bcrypt cannot take `password` whole, as a message for the person who
// chose it ("" when it can): more than 72 bytes, or a NUL character.
std::string UnhashablePasswordReason(std::string_view password);

// The bcrypt hash text ("$2b$10$...", 60 characters). Refuses passwords that
// bcrypt could not hash whole: longer than 72 bytes ("bcrypt: password length
// exceeds 72 bytes") or holding a NUL byte ("bcrypt: password contains a NUL
// byte"), so that no password is ever stored as the hash of a prefix.
Result<std::string> HashPassword(std::string_view password);

// True when `password` matches the bcrypt `hash` ("$2a$", "$2b$" and "$2y$"
// hashes all verify). False for a password HashPassword would refuse, for an
// empty or malformed hash and for hashes of other schemes.
bool VerifyPassword(std::string_view hash, std::string_view password);

// VerifyPassword, except that an empty hash (no such user) still costs one
// bcrypt comparison, against a decoy hash, and answers false.
bool VerifyPasswordTimingSafe(std::string_view hash, std::string_view password);

// Makes the decoy hash on a thread of its own, so that neither start-up nor
// the first sign-in for an unknown e-mail pays for it (the server calls this
// once it listens). Without it, the first use makes it.
void PrepareDecoyHash();

}  // namespace oxvane::auth
