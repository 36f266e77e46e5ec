/*
 * Exercises secret encryption from outside: round trips first, then refusals. Errors are told
 * apart by the prefix of the step that failed, so each refusal keeps the earlier steps valid.
 */
#include "lib/crypto/secret.h"

#include <gtest/gtest.h>

#include "lib/crypto/base64.h"

namespace oxvane::crypto {
namespace {

const std::string kKey(32, '\x07');
const std::string kOtherKey(32, '\x08');

TEST(SecretTest, RoundTripsWithAFreshNonceEachTime) {
  // The explicit length 2 is needed, since a string built from the literal alone would stop at its
  // zero byte.
  for (std::string secret :
       {std::string(), std::string("s3cret"), std::string("\0\xff", 2), std::string(1000, 'x')}) {
    auto a = EncryptSecret(kKey, secret);
    auto b = EncryptSecret(kKey, secret);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    // nonce + ciphertext + tag, padded base64
    EXPECT_EQ(a->size(), 4 * ((12 + secret.size() + 16 + 2) / 3));
    for (const std::string* text : {&*a, &*b}) {
      auto plain = DecryptSecret(kKey, *text);
      ASSERT_TRUE(plain.ok()) << plain.status().message();
      EXPECT_EQ(*plain, secret);
    }
  }
  // The formula above gives 12 + 0 + 16 = 28 bytes, (28 + 2) / 3 = 10 groups, 40 characters.
  EXPECT_EQ(EncryptSecret(kKey, "")->size(), 40u);
}

TEST(SecretTest, RefusesBadInput) {
  auto sealed = EncryptSecret(kKey, "password");
  ASSERT_TRUE(sealed.ok());

  auto wrong_key = DecryptSecret(kOtherKey, *sealed);
  ASSERT_FALSE(wrong_key.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means the message has this
  // prefix.
  EXPECT_EQ(wrong_key.status().message().rfind("decrypt: ", 0), 0u) << wrong_key.status().message();

  std::string raw = *crypto::Base64Decode(*sealed);
  // Bytes 0 to 11 are the nonce, so index 14 is the third ciphertext byte.
  raw[14] ^= 1;
  EXPECT_EQ(DecryptSecret(kKey, crypto::Base64Encode(raw)).status().message().rfind("decrypt: ", 0),
            0u);

  // 10 bytes are fewer than the 12 of a nonce.
  auto short_text = DecryptSecret(kKey, crypto::Base64Encode(std::string(10, 'a')));
  EXPECT_TRUE(short_text.status().Is(kErrCiphertextTooShort));
  EXPECT_EQ(short_text.status().message(), "ciphertext too short");
  // A nonce with nothing after it cannot hold the tag.
  EXPECT_EQ(DecryptSecret(kKey, crypto::Base64Encode(std::string(12, 'a')))
                .status()
                .message()
                .rfind("decrypt: ", 0),
            0u);

  EXPECT_EQ(DecryptSecret(kKey, "not base64!").status().message().rfind("decode base64: ", 0), 0u);
  EXPECT_EQ(EncryptSecret("short", "x").status().message(),
            "new cipher: invalid AES-256 key size 5");
  EXPECT_EQ(DecryptSecret("short", *sealed).status().message(),
            "new cipher: invalid AES-256 key size 5");
}

}  // namespace
}  // namespace oxvane::crypto
