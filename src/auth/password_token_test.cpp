/*
 * Checks that tokens are random, URL-safe and hashed as expected, and that passwords survive
 * hashing and verification only when bcrypt can take them whole. The password tests call the real
 * libcrypt through HashPassword and VerifyPassword, so each hash made here costs a full cost-10
 * run. Fixed vectors pin compatibility with hashes from other implementations, while boundary
 * inputs pin the refusals. The tests share no fixture; only the decoy hash, made once per process,
 * outlives a test.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "auth/password.h"
#include "auth/token.h"
#include "lib/crypto/base64.h"

namespace oxvane::auth {
namespace {

TEST(TokenTest, GeneratesUrlSafeUnpaddedTokensOf32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> t = GenerateToken();
    ASSERT_TRUE(t.ok());
    // Unpadded Base64 of 32 bytes: ten 3-byte groups give 40 characters and the last 2 bytes give
    // 3, so 43.
    EXPECT_EQ(t->size(), 43u);
    EXPECT_EQ(
        t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << *t;
    Result<std::string> raw = crypto::Base64URLDecode(*t);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->size(), 32u);
    seen.insert(*t);
  }
  // The set drops duplicates, so a single repeated token would leave fewer than 50.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(TokenTest, HashIsLowerHexSha256) {
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashToken("").size(), 64u);
}

TEST(PasswordTest, HashAndVerify) {
  Result<std::string> h = HashPassword("correct horse battery");
  ASSERT_TRUE(h.ok()) << h.status().message();
  EXPECT_TRUE(h->starts_with("$2b$10$")) << *h;
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(VerifyPassword(*h, "correct horse battery"));
  EXPECT_FALSE(VerifyPassword(*h, "correct horse batterx"));
  EXPECT_FALSE(VerifyPassword(*h, ""));
  EXPECT_TRUE(VerifyPasswordTimingSafe(*h, "correct horse battery"));
  EXPECT_FALSE(VerifyPasswordTimingSafe(*h, "wrong"));
  // This is even the right password for the hash above, but an empty hash goes to the decoy
  // comparison, whose result is discarded.
  EXPECT_FALSE(VerifyPasswordTimingSafe("", "correct horse battery"));
  EXPECT_FALSE(VerifyPasswordTimingSafe("", ""));
}

TEST(PasswordTest, VerifiesHashesMadeElsewhere) {
  // Vectors of the original OpenBSD bcrypt test suite ("$2a$", cost 6).
  struct Case {
    std::string password;
    std::string hash;
  } cases[] = {
      {"a", "$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe"},
      {"abc", "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i"},
      {"abcdefghijklmnopqrstuvwxyz",
       "$2a$06$.rCVZVOThsIa97pEDOxvGuRRgzG64bvtJ0938xuqzv18d3ZpQhstC"},
      {"~!@#$%^&*()      ~!@#$%^&*()PNBFRD",
       "$2a$06$fPIsBO8qRqkjj273rfaOI.HtSV9jLDpTbZn782DC6/t7qT67P6FfO"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(VerifyPassword(c.hash, c.password)) << c.hash;
    // The longest vector has 34 bytes, so the added one stays under the 72-byte limit and the
    // mismatch comes from bcrypt, not from the length check.
    EXPECT_FALSE(VerifyPassword(c.hash, c.password + "x")) << c.hash;
    // For ASCII passwords "$2b$" and "$2y$" compute the same as "$2a$".
    for (const char* prefix : {"$2b$", "$2y$"}) {
      // Swaps only the 4-character prefix; cost, salt and digest stay, and so does the length of
      // 60 that VerifyPassword requires.
      std::string other = prefix + c.hash.substr(4);
      EXPECT_TRUE(VerifyPassword(other, c.password)) << other;
    }
  }
}

TEST(PasswordTest, RefusesWhatBcryptWouldTruncate) {
  const std::string p72(72, 'p');
  Result<std::string> h72 = HashPassword(p72);
  ASSERT_TRUE(h72.ok()) << h72.status().message();
  EXPECT_TRUE(VerifyPassword(*h72, p72));
  // libcrypt would accept this one against the hash of its first 72 bytes.
  EXPECT_FALSE(VerifyPassword(*h72, p72 + "q"));
  EXPECT_FALSE(VerifyPasswordTimingSafe(*h72, p72 + "q"));

  Result<std::string> h73 = HashPassword(p72 + "q");
  ASSERT_FALSE(h73.ok());
  EXPECT_EQ(h73.status().message(), "bcrypt: password length exceeds 72 bytes");

  // Everything after a NUL would be ignored by libcrypt.
  Result<std::string> hshort = HashPassword("abcdefghij");
  ASSERT_TRUE(hshort.ok());
  // The explicit length (10 + NUL + 4 = 15) matters: built from the bare literal, the string would
  // end at the NUL and verify.
  EXPECT_FALSE(VerifyPassword(*hshort, std::string("abcdefghij\0tail", 15)));
  Result<std::string> hnul = HashPassword(std::string("abcdefghij\0tail", 15));
  ASSERT_FALSE(hnul.ok());
  EXPECT_EQ(hnul.status().message(), "bcrypt: password contains a NUL byte");

  // What HashPassword refuses is what the endpoints explain to the user.
  for (const std::string& p :
       {p72, std::string("abcdefghij"), p72 + "q", std::string("abcdefghij\0tail", 15),
        std::string(30, 'x') + "\xe2\x82\xac"}) {
    // The two functions test the limits separately, so this catches one changing without the
    // other. The last input counts bytes: 30 plus a 3-byte character is 33, accepted by both.
    EXPECT_EQ(UnhashablePasswordReason(p).empty(), HashPassword(p).ok()) << p.size();
  }
  EXPECT_EQ(UnhashablePasswordReason(p72 + "q"),
            "the password must not be longer than 72 bytes (it has 73)");
  EXPECT_EQ(UnhashablePasswordReason(std::string("a\0b", 3)),
            "the password must not contain a NUL character");
}

TEST(PasswordTest, MalformedOrForeignHashesNeverMatch) {
  // None is 60 characters long, so each is rejected before crypt_r runs, even the one with a valid
  // "$2b$" prefix.
  for (const std::string& hash : {std::string(""), std::string("not a hash"),
                                  std::string("$1$abcdefgh$0123456789abcdefghijkl"),
                                  std::string("$2b$10$short"), std::string("ab01FcX7s4ZtI")}) {
    EXPECT_FALSE(VerifyPassword(hash, "password")) << hash;
  }
}

}  // namespace
}  // namespace oxvane::auth
