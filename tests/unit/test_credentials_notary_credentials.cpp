#include <gtest/gtest.h>

#include "credentials/notary_credentials.h"
#include "credentials/token_signer.h"
#include "crypto/crypto.h"

using namespace vouchctl;

TEST(NotaryCredentials, BasicHeadersAndIdentifier) {
  platform::URLRequest request;
  request.url = "https://127.0.0.1:1/notary/v2/asp?x=1";
  request.setHeader("X-Developer-Team-ID", "old");
  basicAuthenticationCredentials basic("dev@example.com", "", "TEAM123", "appSpecificPassword");
  basic.authenticate(request);
  EXPECT_EQ(request.header("X-Developer-Authorization"), "Basic " + platform::base64Encode("dev@example.com:"));
  EXPECT_EQ(request.header("X-Developer-Team-ID"), "TEAM123");
  EXPECT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(basic.identifier(), "TEAM123:dev@example.com");
  EXPECT_EQ(appSpecificPasswordCredentials("dev@example.com", "pw", "TEAM123").identifier(), basic.identifier());
}

TEST(NotaryCredentials, TokenHeadersWithoutURL) {
  platform::URLRequest request;
  request.url.clear();
  webServicesTokenCredentials("a@b.c", "tok", "T1", "appSpecificPassword").authenticate(request);
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  EXPECT_EQ(request.header("X-Developer-Team-ID"), "T1");
}

TEST(NotaryCredentials, AppSpecificPasswordAddsNothing) {
  platform::URLRequest request;
  appSpecificPasswordCredentials("a", "b", "c").authenticate(request);
  EXPECT_TRUE(request.headers.empty());
}

TEST(NotaryCredentials, BadKeyLeavesRequestWithoutAuthorization) {
  platform::URLRequest request;
  portelloAPICredentials credentials("garbage!", "BADKEY-1", "issuer");
  EXPECT_THROW(credentials.authenticate(request), JWTError);
  EXPECT_FALSE(request.header("Authorization"));
}

TEST(NotaryCredentials, Descriptions) {
  EXPECT_EQ(appSpecificPasswordCredentials("me@example.com", "secret", "TEAM").description(),
            "appSpecificPasswordCredentials: (corvaneId: me@example.com, password: secret, teamId: TEAM, "
            "service: appSpecificPassword)");
  EXPECT_EQ(portelloAPICredentials("PEM", "KID", "ISS").description(),
            "portelloAPICredentials: (keyId: KID, issuerId: ISS, privateKey: 3 bytes, service: portello)");
  EXPECT_EQ(webServicesTokenCredentials("a", "t", "T", "s").description(),
            "webServicesTokenCredentials: (corvaneId: a, token: t, teamId: T, service: s)");
}

TEST(NotaryCredentials, EncodedFormRoundTripsAndDecodingNeedsEveryKey) {
  portelloAPICredentials api("-----BEGIN PRIVATE KEY-----\n", "KID", "ISS");
  auto encoded = platform::PlistValue{api.encoded()};
  auto decoded = portelloAPICredentials::decoded(*platform::plistParse(platform::plistBinary(encoded)));
  EXPECT_EQ(decoded.privateKey, api.privateKey);
  EXPECT_EQ(decoded.service(), "portello");

  auto asp = appSpecificPasswordCredentials("me", "pw", "TEAM").encoded();
  asp["extra"] = platform::PlistValue{std::string("ignored")};
  asp["service"] = platform::PlistValue{std::string("stored.value")};
  EXPECT_EQ(appSpecificPasswordCredentials::decoded({asp}).service(), "stored.value");
  auto missing = asp;
  missing.erase("service");
  EXPECT_THROW(appSpecificPasswordCredentials::decoded({missing}), CredentialDecodingError);
  auto wrongType = asp;
  wrongType["password"] = platform::PlistValue{platform::PlistData{"pw"}};
  EXPECT_THROW(appSpecificPasswordCredentials::decoded({wrongType}), CredentialDecodingError);
  auto stringKey = api.encoded();
  stringKey["privateKey"] = platform::PlistValue{std::string("text")};
  EXPECT_THROW(portelloAPICredentials::decoded({stringKey}), CredentialDecodingError);
  EXPECT_THROW(portelloAPICredentials::decoded({std::string("not a dict")}), CredentialDecodingError);
}
