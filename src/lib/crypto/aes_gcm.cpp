/*
 * Encrypts and authenticates data with AES-256-GCM through OpenSSL's EVP interface, and checks and
 * decrypts it again. Both directions first check sizes, then go through the same order: choose the
 * cipher, set the nonce length, give key and nonce, feed the additional data, process the text,
 * finish. Sealing reads the tag after the final step; opening sets the expected tag before it. No
 * state is kept between calls.
 */
#include "lib/crypto/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>

#include <fmt/format.h>

namespace oxvane::crypto {
namespace {

// Frees the context on every return path, including the error returns.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Status CheckSizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kAes256KeySize) return Errorf("invalid AES-256 key size {}", key.size());
  if (nonce.size() != kGcmNonceSize) return Errorf("invalid GCM nonce size {}", nonce.size());
  return Status();
}

// EVP takes lengths as int, so the casts further down rely on this check. The limit is 2147483583
// bytes.
Status CheckLength(std::string_view data) {
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max() - 64)) {
    return Status::Error("aes-gcm: input too large");
  }
  return Status();
}

Status OpenSSLFailure(std::string_view step) { return Errorf("aes-gcm: {} failed", step); }

}  // namespace

// The caller must use a fresh nonce for each call under one key; GCM loses both secrecy and
// authenticity when a pair is repeated.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  OX_RETURN_IF_ERROR(CheckSizes(key, nonce));
  OX_RETURN_IF_ERROR(CheckLength(plaintext));
  OX_RETURN_IF_ERROR(CheckLength(aad));
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return OpenSSLFailure("context allocation");
  int len = 0;
  // The nonce length must be set between the two init calls, after the cipher is known and before
  // the nonce is read.
  if (EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, U(key), U(nonce)) != 1) {
    return OpenSSLFailure("init");
  }
  // A null output buffer marks the input as additional data: authenticated, not encrypted.
  if (!aad.empty() &&
      EVP_EncryptUpdate(c.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return OpenSSLFailure("aad");
  }
  // Room for ciphertext and tag: a 5-byte plaintext gives 21 bytes.
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c.get(), U(out), &len, U(plaintext),
                          static_cast<int>(plaintext.size())) != 1) {
      return OpenSSLFailure("encrypt");
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(c.get(), U(out) + written, &len) != 1) return OpenSSLFailure("final");
  written += len;
  // The tag exists only after the final step and goes right behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, U(out) + written) != 1) {
    return OpenSSLFailure("tag");
  }
  out.resize(static_cast<size_t>(written) + kGcmTagSize);
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  OX_RETURN_IF_ERROR(CheckSizes(key, nonce));
  OX_RETURN_IF_ERROR(CheckLength(sealed));
  OX_RETURN_IF_ERROR(CheckLength(aad));
  // Needed before the subtraction below, which would wrap around for a shorter input. Exactly 16
  // bytes is accepted and stands for an empty plaintext.
  if (sealed.size() < kGcmTagSize) return Status::Of(kErrMessageAuthentication);
  std::string_view ct = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(ct.size()));
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return OpenSSLFailure("context allocation");
  int len = 0;
  if (EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, U(key), U(nonce)) != 1) {
    return OpenSSLFailure("init");
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(c.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return OpenSSLFailure("aad");
  }
  std::string out(ct.size(), '\0');
  int written = 0;
  if (!ct.empty()) {
    if (EVP_DecryptUpdate(c.get(), U(out), &len, U(ct), static_cast<int>(ct.size())) != 1) {
      return OpenSSLFailure("decrypt");
    }
    written = len;
  }
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, U(tag)) != 1) {
    return OpenSSLFailure("tag");
  }
  // A failed final step is the authentication failure: the plaintext, already
  // written to `out`, must not leave this function.
  if (EVP_DecryptFinal_ex(c.get(), U(out) + written, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Status::Of(kErrMessageAuthentication);
  }
  written += len;
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace oxvane::crypto
