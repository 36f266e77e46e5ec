#include "auth/password.h"

#include <crypt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/hash.h"

namespace oxvane::auth {
namespace {

// Why a password cannot be hashed whole, or OK.
Status CheckHashable(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return Status::Error("bcrypt: password length exceeds 72 bytes");
  }
  // crypt_r reads a C string: everything after a NUL would be ignored.
  if (password.find('\0') != std::string_view::npos) {
    return Status::Error("bcrypt: password contains a NUL byte");
  }
  return Status();
}

bool IsBcryptHash(std::string_view hash) {
  return hash.size() == 60 &&
         (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

// crypt_data is large (about 32 KiB); keep it off the request thread's stack.
struct CryptScratch {
  struct crypt_data data;
};

// crypt_r of the password with `setting` (a salt or a stored hash); empty when
// libcrypt refuses the setting.
std::string Crypt(const std::string& password, const std::string& setting) {
  auto scratch = std::make_unique<CryptScratch>();
  std::memset(&scratch->data, 0, sizeof scratch->data);
  const char* out = crypt_r(password.c_str(), setting.c_str(), &scratch->data);
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

const std::string& DecoyHash() {
  // A random password nobody knows: the comparison only has to cost what a
  // real one costs. Made once, on first need or by PrepareDecoyHash; a caller
  // that comes while it is being made waits for it.
  static const std::string hash = [] {
    Result<std::string> h = HashPassword(crypto::Base64URLEncode(SecureRandomBytes(27)));
    if (!h.ok()) log::Fatalf("hash decoy password: {}", h.status());
    return *h;
  }();
  return hash;
}

}  // namespace

std::string UnhashablePasswordReason(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return fmt::format("the password must not be longer than {} bytes (it has {})",
                       kMaxPasswordBytes, password.size());
  }
  if (password.find('\0') != std::string_view::npos) {
    return "the password must not contain a NUL character";
  }
  return {};
}

Result<std::string> HashPassword(std::string_view password) {
  OX_RETURN_IF_ERROR(CheckHashable(password));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return Status::Error("bcrypt: cannot make a salt");
  }
  std::string hash = Crypt(std::string(password), salt);
  if (hash.empty()) return Status::Error("bcrypt: hashing failed");
  return hash;
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  if (!IsBcryptHash(hash) || !CheckHashable(password).ok()) return false;
  std::string got = Crypt(std::string(password), std::string(hash));
  return crypto::ConstantTimeEqual(got, hash);
}

void PrepareDecoyHash() {
  std::thread([] {
    // Lowest priority (Linux sets it per thread): the first requests of a
    // fresh start must not wait behind it.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    (void)DecoyHash();
  }).detach();
}

bool VerifyPasswordTimingSafe(std::string_view hash, std::string_view password) {
  if (!hash.empty()) return VerifyPassword(hash, password);
  (void)VerifyPassword(DecoyHash(), password);
  return false;
}

}  // namespace oxvane::auth
