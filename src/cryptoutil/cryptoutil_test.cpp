/*
 * Tests Encrypt and Decrypt through their results: round trips, the size of the sealed text, and
 * the error message of each way to fail. The message prefixes matter because they tell which stage
 * refused the input: the key, the base64 text or the decryption.
 */
#include "cryptoutil/cryptoutil.h"

#include <gtest/gtest.h>

#include "lib/crypto/base64.h"

namespace oxvane::cryptoutil {
namespace {

const std::string kKey(32, '\x07');
const std::string kOtherKey(32, '\x08');

TEST(CryptoutilTest, RoundTripsWithAFreshNonceEachTime) {
  // The explicit length 2 keeps the zero byte, which a plain literal would end at.
  for (std::string secret :
       {std::string(), std::string("s3cret"), std::string("\0\xff", 2), std::string(1000, 'x')}) {
    auto a = Encrypt(kKey, secret);
    auto b = Encrypt(kKey, secret);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    // nonce + ciphertext + tag, padded base64
    EXPECT_EQ(a->size(), 4 * ((12 + secret.size() + 16 + 2) / 3));
    for (const std::string* text : {&*a, &*b}) {
      auto plain = Decrypt(kKey, *text);
      ASSERT_TRUE(plain.ok()) << plain.status().message();
      EXPECT_EQ(*plain, secret);
    }
  }
  // Even an empty secret carries 12 bytes of nonce and 16 of tag: 28 bytes make 40 base64
  // characters.
  EXPECT_EQ(Encrypt(kKey, "")->size(), 40u);
}

TEST(CryptoutilTest, RefusesBadInput) {
  auto sealed = Encrypt(kKey, "password");
  ASSERT_TRUE(sealed.ok());

  auto wrong_key = Decrypt(kOtherKey, *sealed);
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_EQ(wrong_key.status().message().rfind("decrypt: ", 0), 0u) << wrong_key.status().message();

  std::string raw = *crypto::Base64Decode(*sealed);
  // Bytes 0 to 11 are the nonce and "password" fills 12 to 19, so this flips one bit of the
  // ciphertext, which the tag must catch.
  raw[14] ^= 1;
  EXPECT_EQ(Decrypt(kKey, crypto::Base64Encode(raw)).status().message().rfind("decrypt: ", 0), 0u);

  // Ten bytes are fewer than the nonce alone, which has its own error.
  auto short_text = Decrypt(kKey, crypto::Base64Encode(std::string(10, 'a')));
  EXPECT_TRUE(short_text.status().Is(kErrCiphertextTooShort));
  EXPECT_EQ(short_text.status().message(), "ciphertext too short");
  // A nonce with nothing after it cannot hold the tag.
  EXPECT_EQ(Decrypt(kKey, crypto::Base64Encode(std::string(12, 'a')))
                .status()
                .message()
                .rfind("decrypt: ", 0),
            0u);

  EXPECT_EQ(Decrypt(kKey, "not base64!").status().message().rfind("decode base64: ", 0), 0u);
  EXPECT_EQ(Encrypt("short", "x").status().message(), "new cipher: invalid AES-256 key size 5");
  EXPECT_EQ(Decrypt("short", *sealed).status().message(), "new cipher: invalid AES-256 key size 5");
}

}  // namespace
}  // namespace oxvane::cryptoutil
