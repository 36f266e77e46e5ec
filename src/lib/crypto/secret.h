#pragma once

// Encryption of the secrets the system stores and must use again (data-source
// passwords, webhook signing secrets, remote API tokens) under the instance key.
//
// Stored form: standard padded base64 of the 12-byte random nonce followed by the
// AES-256-GCM ciphertext and its 16-byte tag, without additional data. An empty
// secret gives 40 characters. Pure functions, thread-safe.

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace oxvane::crypto {

// The text decodes to fewer bytes than a nonce.
inline const ErrorKind kErrCiphertextTooShort{"ciphertext too short"};

// A fresh nonce per call, so equal secrets encrypt to different texts.
// Errors: "new cipher: ..." for a key that is not 32 bytes.
Result<std::string> EncryptSecret(std::string_view key, std::string_view secret);

// Errors: "decode base64: ..." (not padded standard base64), kErrCiphertextTooShort,
// "new cipher: ..." (key not 32 bytes), "decrypt: ..." (wrong key, altered text,
// or too short for the tag).
Result<std::string> DecryptSecret(std::string_view key, std::string_view text);

}  // namespace oxvane::crypto
