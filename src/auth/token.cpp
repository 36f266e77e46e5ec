#include "auth/token.h"

#include "lib/base/random.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/hash.h"

namespace oxvane::auth {

Result<std::string> GenerateToken() {
  // SecureRandomBytes cannot fail on Linux (it stops the process instead), so
  // no error reaches the "generate token" wrapping.
  return crypto::Base64URLEncode(SecureRandomBytes(kTokenBytes));
}

std::string HashToken(std::string_view token) { return crypto::Sha256Hex(token); }

}  // namespace oxvane::auth
