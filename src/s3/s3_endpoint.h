#pragma once
// Where the S3 client sends its requests. The notary service chooses the
// bucket, so the AWS endpoint is the default; the only override is the
// program's own VOUCHCTL_S3_ENDPOINT_URL, a testing aid (path-style), so that
// the AWS_ENDPOINT_URL* settings a CI job makes for other tools never
// redirect an upload.

#include <optional>
#include <string>

namespace vouchctl::platform::s3 {

inline constexpr const char* endpointOverrideVariable = "VOUCHCTL_S3_ENDPOINT_URL";

struct Endpoint {
  std::string scheme;     // "https"
  std::string authority;  // "127.0.0.1:9000", as the Host header carries it
  std::string host;       // "127.0.0.1", without brackets for IPv6 literals
  int port = 443;
  std::string basePath;  // "" or "/prefix"
  bool pathStyle = false;
};

// The endpoint of VOUCHCTL_S3_ENDPOINT_URL; nothing when it is unset or
// empty. Throws S3Error when it is not an http or https URL without user
// information, query or fragment, or when it is plain http to a host that
// is not loopback (the session token and signatures travel in headers).
std::optional<Endpoint> endpointOverride();

// The same checks for a given URL text.
Endpoint parseEndpointOverride(const std::string& url);

// Where the requests for one bucket go: the override's path-style endpoint, or AWS's virtual-hosted
// one (regional or accelerated); a bucket name that cannot be a host name goes path-style on the
// regional endpoint.
struct Addressing {
  Endpoint endpoint;  // scheme "https" and nothing else when there is no override
  std::string region;
  bool accelerate = false;

  // The Host header's value, with the port when the override has one.
  std::string host(const std::string& bucket) const;
  // The URI-encoded path of `key` in `bucket`, as it is signed and sent.
  std::string canonicalPath(const std::string& bucket, const std::string& key) const;
  // The URL of the bucket, for diagnostics ("https://bucket.s3.us-west-2.amazonaws.com/").
  std::string description(const std::string& bucket) const;
};

}  // namespace vouchctl::platform::s3
