#pragma once

#include "lib/base/status.h"

namespace oxvane::handlers {

// 400 `insecure_encryption_key`: the refusal of every handler that would store
// a new secret while the built-in fallback key is in use.
Status FallbackEncryptionKeyError();

}  // namespace oxvane::handlers
