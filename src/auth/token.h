#pragma once

// Session and API tokens. A token is 32 random bytes in URL-safe base64
// without padding (43 characters); only its digest is stored or looked up.
// Thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace oxvane::auth {

inline constexpr size_t kTokenBytes = 32;

// A fresh token. Errors are wrapped "generate token: ...".
Result<std::string> GenerateToken();

// SHA-256 of the token text as 64 lower-case hex characters.
std::string HashToken(std::string_view token);

}  // namespace oxvane::auth
