/*
 * Checks which URL S3Client forms for a bucket from the acceleration flag, the bucket name and the
 * two endpoint variables. Each test sets up EndpointEnvironment before it builds a client, so that
 * endpoint variables already present on the machine running the tests cannot change the result. An
 * unusable override is reported by the constructor, not by a later call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/s3/s3_client.h"

namespace vouchctl::platform::s3 {
namespace {

// Sets (or removes, with nullopt) the endpoint variables for one test and restores them after.
class EndpointEnvironment {
public:
  EndpointEnvironment(std::optional<std::string> s3, std::optional<std::string> general) {
    save("AWS_ENDPOINT_URL_S3", s3);
    save("AWS_ENDPOINT_URL", general);
  }
  ~EndpointEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

private:
  void save(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before the variable changes, since setenv may invalidate the pointer
    // from getenv. nullopt records that the variable was absent, which the destructor must tell
    // apart from empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

ClientConfiguration configuration(bool accelerate) {
  ClientConfiguration c;
  // The region is left alone here, so the us-west-2 in the expected URLs comes from the defaults.
  c.credentials = {"ASIAEXAMPLE", "secret", "token"};
  c.useAccelerateEndpoint = accelerate;
  return c;
}

TEST(S3EndpointTest, VirtualHostedRegionalAndAcceleratedEndpoints) {
  EndpointEnvironment environment(std::nullopt, std::nullopt);
  EXPECT_EQ(S3Client(configuration(false)).endpointDescription("notary-submissions"),
            "https://notary-submissions.s3.us-west-2.amazonaws.com/");
  EXPECT_EQ(S3Client(configuration(true)).endpointDescription("notary-submissions"),
            "https://notary-submissions.s3-accelerate.amazonaws.com/");
  // A bucket name that cannot be a host name goes path-style on the regional endpoint.
  EXPECT_EQ(S3Client(configuration(false)).endpointDescription("My.Bucket"),
            "https://s3.us-west-2.amazonaws.com/My.Bucket/");
}

TEST(S3EndpointTest, OverridesUsePathStyleAndTheS3VariableWins) {
  {
    // An override also beats the acceleration flag, and its trailing slash is not doubled when the
    // bucket is appended.
    EndpointEnvironment environment(std::nullopt, "http://127.0.0.1:9000/");
    EXPECT_EQ(S3Client(configuration(true)).endpointDescription("b"), "http://127.0.0.1:9000/b/");
  }
  {
    // A path in the override is kept, and the bucket follows it.
    EndpointEnvironment environment("https://localhost:8443/prefix", "http://127.0.0.1:9000");
    EXPECT_EQ(S3Client(configuration(false)).endpointDescription("b"), "https://localhost:8443/prefix/b/");
  }
  {
    // An empty S3 variable counts as not set, so the general one applies.
    EndpointEnvironment environment("", "http://[::1]:9000");
    EXPECT_EQ(S3Client(configuration(false)).endpointDescription("b"), "http://[::1]:9000/b/");
  }
}

TEST(S3EndpointTest, UnusableOverridesAreRefused) {
  // The last two are plain http to hosts beyond this machine; the http overrides accepted above
  // all name loopback addresses.
  for (const char* url :
       {"ftp://127.0.0.1/", "not a url", "http://user@127.0.0.1/", "http://s3.example.com", "http://10.0.0.1:9000"}) {
    EndpointEnvironment environment(url, std::nullopt);
    EXPECT_THROW(S3Client{configuration(false)}, S3Error) << url;
  }
}

TEST(S3EndpointTest, ShutdownIsIdempotent) {
  EndpointEnvironment environment(std::nullopt, std::nullopt);
  S3Client client(configuration(false));
  client.shutdown();
  // The second call must return without throwing, and the destructor still runs after both.
  client.shutdown();
}

}  // namespace
}  // namespace vouchctl::platform::s3
