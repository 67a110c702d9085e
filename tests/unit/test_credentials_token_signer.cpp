#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "credentials/expiring_cache.h"
#include "credentials/token_signer.h"
#include "credentials_test_support.h"
#include "crypto/crypto.h"

using namespace vouchctl;
using vouchctl::testing::TempDir;

namespace {

// A key file in the portal's layout (PKCS#8 around SEC 1 with curve parameters).
std::string makeKey(const TempDir& dir, const std::string& name) {
  auto path = dir / name;
  int status = 0;
  std::string output =
      vouchctl::testing::runCommand(vouchctl::testing::python() + " '" + vouchctl::testing::supportDirectory() +
                                        "/portal_key.py' '" + path.string() + "' 2>&1",
                                    &status);
  EXPECT_EQ(status, 0) << output;
  return vouchctl::testing::readFile(path);
}

// PKCS#8 around the given SEC 1 DER, as the portal writes it.
std::string wrapSEC1(const std::string& sec1) {
  std::string content =
      std::string("\x02\x01\x00", 3) +
      std::string("\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 21) + "\x04" +
      static_cast<char>(sec1.size()) + sec1;
  return "\x30" + std::string(1, static_cast<char>(0x81)) + static_cast<char>(content.size()) + content;
}

std::string pemBody(const std::string& pem) {
  std::string body;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("-----", 0) != 0)
      body += line;
  return body;
}

std::string pemLines(const std::string& body, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < body.size(); i += 64)
    text += body.substr(i, 64) + separator;
  return text;
}

std::string uniqueKeyId() {
  static int counter = 0;
  return "KEY" + std::to_string(++counter) + "X" + std::to_string(ExpiringCache::currentUnixSecond());
}

JWTError::Case jwtErrorOf(const std::string& keyFile) {
  try {
    generateJWT(keyFile, uniqueKeyId(), "issuer", ExpiringCache::currentUnixSecond() + 1200);
  } catch (const JWTError& error) {
    return error.errorCase();
  }
  ADD_FAILURE() << "no JWTError";
  return JWTError::Case::invalidAsn1;
}

}  // namespace

TEST(TokenSigner, TokenVerifiesWithAnotherImplementation) {
  TempDir dir;
  std::string key = makeKey(dir, "key.pem");
  std::string keyId = uniqueKeyId();
  std::int64_t expiry = ExpiringCache::currentUnixSecond() + 1200;
  std::string token = generateJWT(key, keyId, "69a6de7f-03ee-47e3-e053-5b8c7c11a4d1", expiry);

  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(token.size() - token.rfind('.') - 1, 86u);
  vouchctl::testing::writeFile(dir / "token", token);
  int status = 0;
  std::string output = vouchctl::testing::runCommand(
      vouchctl::testing::python() + " '" + vouchctl::testing::supportDirectory() + "/verify_es256.py' '" +
          (dir / "token").string() + "' '" + (dir / "key.pem").string() + "'",
      &status);
  ASSERT_EQ(status, 0) << output;
  auto decoded = nlohmann::json::parse(output);
  EXPECT_EQ(decoded["header"], "{\"alg\":\"ES256\",\"kid\":\"" + keyId + "\"}");
  EXPECT_EQ(decoded["claims"], "{\"aud\":\"portello-v1\",\"exp\":" + std::to_string(expiry) +
                                   ",\"iss\":\"69a6de7f-03ee-47e3-e053-5b8c7c11a4d1\"}");
}

TEST(TokenSigner, SecondSigningForTheKeyIdReturnsTheCachedTokenEvenForAnotherKey) {
  TempDir dir;
  std::string first = makeKey(dir, "a.pem");
  std::string keyId = uniqueKeyId();
  std::int64_t now = ExpiringCache::currentUnixSecond();
  std::string token = generateJWT(first, keyId, "issuer", now + 1200);
  EXPECT_EQ(generateJWT("not a key at all", keyId, "issuer", now + 1300), token);
  // Another key ID is not served from that entry.
  EXPECT_THROW(generateJWT("not a key at all", uniqueKeyId(), "issuer", now + 1200), JWTError);
}

TEST(TokenSigner, KeyFileTable) {
  TempDir dir;
  std::string pem = makeKey(dir, "key.pem");
  std::string body = pemBody(pem);
  std::string der = *platform::base64Decode(body);
  std::string key = (dir / "key.pem").string();
  std::string sec1 = vouchctl::testing::runCommand("openssl ec -in '" + key + "' 2>/dev/null");
  std::string noPublic = platform::base64Encode(
      wrapSEC1(vouchctl::testing::runCommand("openssl ec -in '" + key + "' -no_public -outform DER 2>/dev/null")));
  std::string openSSLPKCS8 = vouchctl::testing::runCommand("openssl pkcs8 -topk8 -nocrypt -in '" + key + "'");
  ASSERT_FALSE(sec1.empty());
  ASSERT_GT(noPublic.size(), 40u);
  ASSERT_FALSE(openSSLPKCS8.empty());

  const std::string begin = "-----BEGIN PRIVATE KEY-----";
  const std::string end = "-----END PRIVATE KEY-----";
  struct Case {
    const char* name;
    std::string file;
    std::optional<JWTError::Case> error;  // nothing: signs
  } cases[] = {
      {"as written by openssl", pem, std::nullopt},
      {"blank lines between Base64 lines", begin + "\n\n" + pemLines(body, "\n\n") + end + "\n", std::nullopt},
      {"extra marker lines", begin + "\n" + begin + "\n" + pemLines(body, "\n") + end + "\n-----X-----\n",
       std::nullopt},
      {"no marker lines", pemLines(body, "\n"), std::nullopt},
      {"CRLF line ends", begin + "\r\n" + pemLines(body, "\r\n") + end + "\r\n", JWTError::Case::invalidP8},
      {"stray character", begin + "\n*" + pemLines(body, "\n") + end + "\n", JWTError::Case::invalidP8},
      {"wrong length", begin + "\n" + body.substr(1) + "\n" + end + "\n", JWTError::Case::invalidP8},
      {"empty file", "", JWTError::Case::invalidAsn1},
      {"SEC 1 key", sec1, JWTError::Case::invalidAsn1},
      {"PKCS#8 without public key", noPublic, JWTError::Case::invalidAsn1},
      {"PKCS#8 without curve parameters", openSSLPKCS8, JWTError::Case::invalidAsn1},
      {"truncated DER", begin + "\n" + platform::base64Encode(der.substr(0, der.size() - 10)) + "\n" + end,
       JWTError::Case::invalidAsn1},
      {"DER of one byte", platform::base64Encode("\x30"), JWTError::Case::invalidAsn1},
      {"not UTF-8", "\xff\xfe" + pem, JWTError::Case::invalidPrivateKeyContents},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      EXPECT_EQ(jwtErrorOf(c.file), *c.error);
    } else {
      EXPECT_NO_THROW(generateJWT(c.file, uniqueKeyId(), "issuer", ExpiringCache::currentUnixSecond() + 1200));
    }
  }
}

TEST(TokenSigner, KeyTheCryptoServiceRefusesIsItsError) {
  TempDir dir;
  std::string der = *platform::base64Decode(pemBody(makeKey(dir, "key.pem")));
  // Zero the public point's bytes inside the BIT STRING (the last 65 bytes).
  std::string zeroed = der.substr(0, der.size() - 65) + std::string(65, '\0');
  EXPECT_THROW(generateJWT(platform::base64Encode(zeroed), uniqueKeyId(), "issuer", 0), platform::CryptoError);
  std::string flipped = der;
  flipped[flipped.size() - 1] ^= 1;  // a point off the curve
  EXPECT_THROW(generateJWT(platform::base64Encode(flipped), uniqueKeyId(), "issuer", 0), platform::CryptoError);
}

TEST(ASN1Element, ReadLengthTable) {
  struct Case {
    std::string bytes;
    std::optional<std::pair<std::int64_t, std::size_t>> result;
  } cases[] = {
      {"\x05", {{5, 1}}},
      {"\x7f", {{127, 1}}},
      {std::string("\x80", 1), {{0, 1}}},
      {"\x81\xc8", {{200, 2}}},
      {std::string("\x82\x01\x00", 3), {{256, 3}}},
      {"\x82\x01", std::nullopt},                              // runs past the end
      {"\x88\xff\xff\xff\xff\xff\xff\xff\xff", std::nullopt},  // does not fit int64
      {"\xff" + std::string(127, '\x01'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ASN1Element::readLength(c.bytes), c.result);
}

TEST(ASN1Element, HostileInputGivesUnknownWithoutLoopingOrCrashing) {
  using Kind = ASN1Element::Kind;
  EXPECT_EQ(ASN1Element::parse("").first.kind, Kind::unknown);
  EXPECT_EQ(ASN1Element::parse("\x30").second, 1u);
  EXPECT_EQ(ASN1Element::parse("\x04\x05\x01").first.kind, Kind::unknown);              // content past the end
  EXPECT_EQ(ASN1Element::parse("\x30\x84\x7f\xff\xff\xff").first.kind, Kind::unknown);  // huge length
  EXPECT_EQ(ASN1Element::parse("\x30\x04\x02\x01\x01\x04").first.kind, Kind::unknown);  // child runs out
  // A million nested sequences: bounded depth, no stack exhaustion.
  std::string deep;
  for (int i = 0; i < 1000000; ++i)
    deep += std::string("\x30\x80", 2);
  EXPECT_EQ(ASN1Element::parse(deep).first.kind, Kind::seq);
  std::string deepDefinite;
  for (int i = 0; i < 100000; ++i)
    deepDefinite += "\xa0\x82\xff\xff";
  EXPECT_NO_THROW(ASN1Element::parse(deepDefinite));
  EXPECT_THROW(x963Representation(deep), JWTError);

  auto [integer, size] = ASN1Element::parse(std::string("\x02\x03\x01\x00\x01", 5));
  EXPECT_EQ(integer.kind, Kind::integer);
  EXPECT_EQ(integer.intValue, 65537);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(ASN1Element::parse(std::string("\x02\x08", 2) + std::string(8, '\x01')).first.kind, Kind::bytes);
  auto constructed = ASN1Element::parse(std::string("\xa1\x04\x03\x02\x00\x04", 6)).first;
  ASSERT_EQ(constructed.kind, Kind::constructed);
  EXPECT_EQ(constructed.tag, 1);
  EXPECT_EQ(constructed.elem->data, std::string("\x00\x04", 2));
}
