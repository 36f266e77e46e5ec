/*
 * Checks the text encoders, digests and authenticated encryption against fixed vectors, then
 * against their own inverses, then against bad input. Encoded text is fed straight back into the
 * matching decoder, so an error in either direction shows up. The AES-GCM tests draw a key and
 * nonce from a shared fixture, which gtest builds anew for each test. Several error messages are
 * compared word for word, so rewording one in the library breaks tests here.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/hash.h"

namespace oxvane::crypto {
namespace {

// Growing "foobar" a letter at a time covers the three possible remainders modulo three, which
// decide the padding: one byte over gives "==", two give "=", none gives no padding. The last row
// is the bits 111110 111111 111110 111111, that is 62, 63, 62, 63, the two values where the
// alphabets differ.
TEST(Base64Test, EncodesRfc4648Vectors) {
  struct Case {
    std::string in, std_text, url_text;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std_text) << c.in;
    EXPECT_EQ(Base64URLEncode(c.in), c.url_text) << c.in;
    auto std_back = Base64Decode(c.std_text);
    // The ASSERT must come before the dereference below, because a failed result holds no value to
    // compare.
    ASSERT_TRUE(std_back.ok()) << c.std_text << ": " << std_back.status().message();
    EXPECT_EQ(*std_back, c.in);
    auto url_back = Base64URLDecode(c.url_text);
    ASSERT_TRUE(url_back.ok()) << c.url_text << ": " << url_back.status().message();
    EXPECT_EQ(*url_back, c.in);
  }
}

// The string grows by one byte per pass, so lengths 1 to 300 are tried. Since 7 is odd, i * 7 + 3
// takes all 256 byte values within 256 consecutive passes, and 300 passes are enough to reach
// them.
TEST(Base64Test, RoundTripsEveryByteAndLength) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    data.push_back(static_cast<char>(i * 7 + 3));
    auto s = Base64Decode(Base64Encode(data));
    auto u = Base64URLDecode(Base64URLEncode(data));
    ASSERT_TRUE(s.ok() && u.ok()) << i;
    ASSERT_EQ(*s, data);
    ASSERT_EQ(*u, data);
  }
}

// Offsets count from zero. Text that stops inside a group with no padding is reported at the start
// of that group, so "Zg" and "Z" both give 0. "Zg=" gives 3, the place where the second "=" should
// stand.
TEST(Base64Test, StandardDecodingRejectsMalformedInputAtTheRightByte) {
  struct Case {
    std::string in;
    std::string want;  // error message
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},        // missing padding
      {"Zg=", "illegal base64 data at input byte 3"},       // half the padding
      {"Z===", "illegal base64 data at input byte 1"},      // padding too early
      {"Zm9v!A==", "illegal base64 data at input byte 4"},  // outside the alphabet
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {"Zm8=x", "illegal base64 data at input byte 4"},
      {"Zm9-", "illegal base64 data at input byte 3"},  // URL alphabet
      {"Z", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_TRUE(r.status().Is(kErrIllegalBase64));
    EXPECT_EQ(r.status().message(), c.want) << c.in;
  }
}

// The line breaks do not count towards the multiple of four: the text has 11 characters, but the 8
// that remain after skipping form two full groups.
TEST(Base64Test, NewlinesAreSkippedWhenDecoding) {
  auto r = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "foobar");
}

// "Z" fails although it is in the alphabet, because one character carries only 6 bits and cannot
// make a byte.
TEST(Base64Test, URLDecodingRefusesPaddingAndStandardAlphabet) {
  for (std::string in : {"Zg==", "+/+/", "Z"}) {
    auto r = Base64URLDecode(in);
    EXPECT_FALSE(r.ok()) << in;
  }
  // "Zg" is a complete unpadded text, so the first refused byte is the "=" at offset 2.
  EXPECT_EQ(Base64URLDecode("Zg==").status().message(), "illegal base64 data at input byte 2");
}

TEST(HashTest, Sha256AndHmacMatchPublishedVectors) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256("abc").size(), kSha256Size);
  EXPECT_EQ(HexEncode(Sha256("abc")), Sha256Hex("abc"));
  // Each thread keeps its own digest context.
  std::string other_thread;
  // The join makes the write to other_thread visible before it is compared. The 1000 bytes span
  // many 64-byte SHA-256 blocks, unlike the short inputs above.
  std::thread([&] { other_thread = Sha256Hex(std::string(1000, 'a')); }).join();
  EXPECT_EQ(other_thread, "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(HexEncode(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // Both keys, 20 and 4 bytes long, are shorter than the 64-byte block, so HMAC pads them with
  // zeros instead of hashing them first.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is a valid HMAC key.
  EXPECT_EQ(HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HashTest, Sha1MatchesPublishedVectors) {
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1("abc").size(), kSha1Size);
}

// "secreT" has the right length and differs only in its last byte, so it reaches the byte
// comparison; "secret2" and "x" are turned away by the length check.
TEST(HashTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

// Supplies a key and nonce of the accepted sizes, 32 and 12 bytes. They are fixed so that results
// repeat from run to run.
class AesGcmTest : public ::testing::Test {
 protected:
  std::string key_ = std::string(32, 'k');
  std::string nonce_ = std::string(12, 'n');
};

TEST_F(AesGcmTest, MatchesKnownVector) {
  // NIST GCM test case 14 (AES-256, zero key and nonce, one zero block).
  std::string key(32, '\0'), nonce(12, '\0'), pt(16, '\0');
  auto sealed = AesGcmSeal(key, nonce, pt);
  ASSERT_TRUE(sealed.ok());
  // The first literal is the 16-byte ciphertext and the second the 16-byte tag, so this also pins
  // the order in which the two are joined.
  EXPECT_EQ(HexEncode(*sealed),
            "cea7403d4d606b6e074ec5d3baf39d18"
            "d0d1c8a799996bf0265b98b5d48ab919");
}

TEST_F(AesGcmTest, RoundTripsWithAndWithoutAdditionalData) {
  for (std::string pt : {std::string(), std::string("x"), std::string(1000, 'p')}) {
    auto sealed = AesGcmSeal(key_, nonce_, pt, "aad");
    ASSERT_TRUE(sealed.ok());
    // GCM adds no block padding, so the output grows by the tag alone: 0, 1 and 1000 bytes become
    // 16, 17 and 1016.
    EXPECT_EQ(sealed->size(), pt.size() + kGcmTagSize);
    auto opened = AesGcmOpen(key_, nonce_, *sealed, "aad");
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    EXPECT_EQ(*opened, pt);
  }
}

TEST_F(AesGcmTest, OpenRefusesAnythingTamperedWith) {
  auto sealed = AesGcmSeal(key_, nonce_, "attack at dawn", "aad");
  ASSERT_TRUE(sealed.ok());
  std::string flipped = *sealed;
  // Byte 3 lies in the 14 bytes of ciphertext, ahead of the tag.
  flipped[3] ^= 0x01;
  std::string other_key(32, 'K');
  std::string other_nonce(12, 'N');
  // Each row changes one input and leaves the others as they were sealed. The last one is only 5
  // bytes long, too short to hold a tag, and must be refused like the rest.
  struct Case {
    const char* name;
    std::string key, nonce, data, aad;
  } cases[] = {
      {"flipped bit", key_, nonce_, flipped, "aad"},
      {"wrong key", other_key, nonce_, *sealed, "aad"},
      {"wrong nonce", key_, other_nonce, *sealed, "aad"},
      {"wrong aad", key_, nonce_, *sealed, "other"},
      {"truncated", key_, nonce_, sealed->substr(0, sealed->size() - 1), "aad"},
      {"shorter than tag", key_, nonce_, sealed->substr(0, 5), "aad"},
  };
  for (const auto& c : cases) {
    auto r = AesGcmOpen(c.key, c.nonce, c.data, c.aad);
    ASSERT_FALSE(r.ok()) << c.name;
    // The cause is not told apart: a wrong key and altered data give the same kind and message.
    EXPECT_TRUE(r.status().Is(kErrMessageAuthentication)) << c.name;
    EXPECT_EQ(r.status().message(), "cipher: message authentication failed");
  }
}

// A 16-byte key would do for AES-128, but only the 256-bit size is accepted.
TEST_F(AesGcmTest, RejectsWrongKeyAndNonceSizes) {
  EXPECT_EQ(AesGcmSeal(std::string(16, 'k'), nonce_, "x").status().message(),
            "invalid AES-256 key size 16");
  EXPECT_EQ(AesGcmSeal(key_, std::string(8, 'n'), "x").status().message(),
            "invalid GCM nonce size 8");
  // The 20 bytes of data are long enough to hold a tag, so the key size is the only reason given
  // for the refusal.
  EXPECT_EQ(AesGcmOpen(std::string(31, 'k'), nonce_, std::string(20, 'x')).status().message(),
            "invalid AES-256 key size 31");
}

}  // namespace
}  // namespace oxvane::crypto
