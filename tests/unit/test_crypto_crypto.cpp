#include <gtest/gtest.h>

#include "crypto/crypto.h"

using namespace vouchctl::platform;

TEST(Crypto, Base64BothAlphabetsAndStrictDecoding) {
  struct Case {
    std::string bytes, standard, urlSafe;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
      {"me@example.com:", "bWVAZXhhbXBsZS5jb206", "bWVAZXhhbXBsZS5jb206"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.standard);
    EXPECT_EQ(base64URLEncode(c.bytes), c.urlSafe);
    EXPECT_EQ(base64Decode(c.standard), c.bytes);
  }
  for (const char* bad : {"Zg", "Zg=", "Zg=a", "Z===", "Zm9v\n", "Zm 9", "-__-", "Zh==", "=Zg="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Crypto, StreamingDigestsMatchKnownValues) {
  Hasher md5Hasher(DigestAlgorithm::md5), shaHasher(DigestAlgorithm::sha256);
  for (const char* part : {"The quick brown fox ", "jumps over ", "", "the lazy dog"}) {
    md5Hasher.update(part);
    shaHasher.update(part);
  }
  EXPECT_EQ(hexEncode(md5Hasher.finish()), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(hexEncode(shaHasher.finish()), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  EXPECT_THROW(shaHasher.update("more"), CryptoError);
  EXPECT_EQ(hexEncode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexEncode(hmacSHA256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(Crypto, SealedDataOpensOnlyWithItsKeyAndContext) {
  std::string key = randomBytes(32), nonce = randomBytes(12);
  std::string sealed = aes256GCMSeal(key, nonce, "payload", "context");
  EXPECT_EQ(sealed.size(), 7u + 16u);
  EXPECT_EQ(aes256GCMOpen(key, nonce, sealed, "context"), "payload");
  EXPECT_FALSE(aes256GCMOpen(key, nonce, sealed, "other context"));
  EXPECT_FALSE(aes256GCMOpen(randomBytes(32), nonce, sealed, "context"));
  sealed[0] ^= 1;
  EXPECT_FALSE(aes256GCMOpen(key, nonce, sealed, "context"));
  // RFC 7914 test vector 2 (N=1024, r=8, p=16), first 16 bytes.
  EXPECT_EQ(hexEncode(scryptKey("password", "NaCl", 1024, 8, 16, 64)).substr(0, 32),
            "fdbabe1c9d3472007856e7190d01e9fe");
}

TEST(Crypto, P256KeyFromX963) {
  EXPECT_THROW(P256SigningKey::fromX963(std::string(97, '\0')), CryptoError);
  EXPECT_THROW(P256SigningKey::fromX963(std::string(32, '\x01')), CryptoError);
}

TEST(SecretString, MovesLeaveNothingBehindAndErasingEmpties) {
  vouchctl::platform::SecretString first(std::string(64, 'k'));
  vouchctl::platform::SecretString second(std::move(first));
  EXPECT_TRUE(first.str().empty());  // NOLINT(bugprone-use-after-move): the moved-from value is defined
  EXPECT_EQ(second.str(), std::string(64, 'k'));
  second = vouchctl::platform::SecretString("other");
  EXPECT_EQ(second.str(), "other");

  std::string bytes = "secret bytes";
  vouchctl::platform::secureErase(bytes);
  EXPECT_TRUE(bytes.empty());
  char buffer[4] = {'a', 'b', 'c', 'd'};
  vouchctl::platform::secureErase(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
}
