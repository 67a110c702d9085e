#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "s3/s3_client.h"
#include "s3/s3_endpoint.h"
#include "unit/support/scoped_environment_variable.h"

namespace vouchctl::platform::s3 {
namespace {

// Sets (or removes, with nullopt) the endpoint variables for one test and restores them after: the
// program's own override, and the AWS SDKs' two that a CI job may set for other tools.
class EndpointEnvironment {
public:
  explicit EndpointEnvironment(std::optional<std::string> own, std::optional<std::string> awsS3 = std::nullopt,
                               std::optional<std::string> aws = std::nullopt)
      : own_("VOUCHCTL_S3_ENDPOINT_URL", own), awsS3_("AWS_ENDPOINT_URL_S3", awsS3), aws_("AWS_ENDPOINT_URL", aws) {}

private:
  vouchctl::testing::ScopedEnvironmentVariable own_, awsS3_, aws_;
};

ClientConfiguration configuration(bool accelerate) {
  ClientConfiguration c;
  c.credentials = {"ASIAEXAMPLE", "secret", "token"};
  c.useAccelerateEndpoint = accelerate;
  return c;
}

TEST(S3EndpointTest, VirtualHostedRegionalAndAcceleratedEndpoints) {
  EndpointEnvironment environment(std::nullopt);
  EXPECT_EQ(S3Client(configuration(false)).endpointDescription("notary-submissions"),
            "https://notary-submissions.s3.us-west-2.amazonaws.com/");
  EXPECT_EQ(S3Client(configuration(true)).endpointDescription("notary-submissions"),
            "https://notary-submissions.s3-accelerate.amazonaws.com/");
  // A bucket name that cannot be a host name goes path-style on the regional endpoint.
  EXPECT_EQ(S3Client(configuration(false)).endpointDescription("My.Bucket"),
            "https://s3.us-west-2.amazonaws.com/My.Bucket/");
}

TEST(S3EndpointTest, TheProgramsOwnOverrideUsesPathStyle) {
  struct Case {
    const char* url;
    const char* description;
  } cases[] = {
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000/b/"},
      {"https://localhost:8443/prefix", "https://localhost:8443/prefix/b/"},
      {"http://[::1]:9000", "http://[::1]:9000/b/"},
      {"https://s3.example.com", "https://s3.example.com/b/"},
  };
  for (const auto& c : cases) {
    EndpointEnvironment environment(c.url);
    EXPECT_EQ(S3Client(configuration(true)).endpointDescription("b"), c.description) << c.url;
  }
}

TEST(S3EndpointTest, TheAWSEndpointVariablesOfOtherToolsAreNotRead) {
  EndpointEnvironment environment(std::nullopt, "http://127.0.0.1:9000", "https://s3.example.com");
  EXPECT_EQ(S3Client(configuration(false)).endpointDescription("notary-submissions"),
            "https://notary-submissions.s3.us-west-2.amazonaws.com/");
  EndpointEnvironment empty("", "http://127.0.0.1:9000");
  EXPECT_EQ(S3Client(configuration(false)).endpointDescription("notary-submissions"),
            "https://notary-submissions.s3.us-west-2.amazonaws.com/");
}

TEST(S3EndpointTest, UnusableOverridesAreRefused) {
  for (const char* url : {"ftp://127.0.0.1/", "not a url", "http://user@127.0.0.1/", "https://user:pw@s3.example.com/",
                          "http://s3.example.com", "http://10.0.0.1:9000", "http://localhost.:9000",
                          "http://127.0.0.1:9000/?x=1", "http://127.0.0.1:9000/#f"}) {
    EndpointEnvironment environment(url);
    EXPECT_THROW(S3Client{configuration(false)}, S3Error) << url;
    EXPECT_THROW(endpointOverride(), S3Error) << url;
  }
  // The refusal never repeats a password that the URL carries.
  EndpointEnvironment environment("https://user:hunter2-secret@s3.example.com/");
  try {
    endpointOverride();
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2-secret"), std::string::npos) << e.what();
  }
}

TEST(S3EndpointTest, ShutdownIsIdempotent) {
  EndpointEnvironment environment(std::nullopt);
  S3Client client(configuration(false));
  client.shutdown();
  client.shutdown();
}

}  // namespace
}  // namespace vouchctl::platform::s3
