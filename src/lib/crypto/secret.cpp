/*
 * Seals a secret under the instance key and packs nonce and sealed bytes into one base64 text;
 * decryption splits them again at the fixed nonce length. Each step adds its own prefix to an
 * error.
 */
#include "lib/crypto/secret.h"

#include "lib/base/random.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/base64.h"

namespace oxvane::crypto {

namespace {

Status CheckKey(std::string_view key) {
  if (key.size() != crypto::kAes256KeySize) {
    return Errorf("invalid AES-256 key size {}", key.size()).Wrap("new cipher");
  }
  return Status();
}

}  // namespace

Result<std::string> EncryptSecret(std::string_view key, std::string_view secret) {
  OX_RETURN_IF_ERROR(CheckKey(key));
  std::string nonce = SecureRandomBytes(crypto::kGcmNonceSize);
  OX_ASSIGN_OR_RETURN_WRAP(std::string sealed, crypto::AesGcmSeal(key, nonce, secret), "seal");
  return crypto::Base64Encode(nonce + sealed);
}

Result<std::string> DecryptSecret(std::string_view key, std::string_view text) {
  OX_ASSIGN_OR_RETURN_WRAP(std::string raw, crypto::Base64Decode(text), "decode base64");
  // Runs after decoding, so bad text is reported ahead of a bad key.
  OX_RETURN_IF_ERROR(CheckKey(key));
  // Without this check, substr below would throw for text shorter than the nonce.
  if (raw.size() < crypto::kGcmNonceSize) return Status::Of(kErrCiphertextTooShort);
  std::string_view all(raw);
  OX_ASSIGN_OR_RETURN_WRAP(std::string plain,
                           crypto::AesGcmOpen(key, all.substr(0, crypto::kGcmNonceSize),
                                              all.substr(crypto::kGcmNonceSize)),
                           "decrypt");
  return plain;
}

}  // namespace oxvane::crypto
