/*
 * Keeps one error code and one message for refusing a secret under the fallback key; the function
 * checks nothing itself, so callers decide when it applies.
 */
#include "api/datasources/fallback_key_error.h"

#include "wire/errors.h"

namespace oxvane::handlers {

Status FallbackEncryptionKeyError() {
  return wire::Fail(
      wire::kInsecureEncryptionKey,
      "refusing to store a new secret: APP_ENCRYPTION_KEY is not set, so this would be encrypted "
      "with a fixed key anyone can read out of the Oxvane source code. Set APP_ENCRYPTION_KEY "
      "(base64, 32 bytes) and restart before saving real credentials.");
}

}  // namespace oxvane::handlers
