/*
 * Works out the host and path of S3 requests, either from an override URL checked here or from the
 * AWS naming scheme. host() and canonicalPath() must reach the same decision about where the
 * bucket name goes, since one puts it into the host and the other into the path. An override is
 * always path-style, whatever the bucket name or the acceleration setting.
 */
#include "s3/s3_endpoint.h"

#include <cctype>
#include <cstdlib>

#include "net/url.h"
#include "s3/s3_client.h"
#include "s3/sigv4.h"

namespace vouchctl::platform::s3 {

Endpoint parseEndpointOverride(const std::string& url) {
  // The text itself is not repeated: it may hold a user name and password.
  auto invalid = [] {
    return S3Error(S3Error::Kind::transport, "Invalid S3 endpoint URL in " + std::string(endpointOverrideVariable) +
                                                 ": it must be an http:// or https:// URL without user name, "
                                                 "query or fragment.");
  };
  auto schemeEnd = url.find("://");
  auto parts = urlParts(url);
  if (schemeEnd == std::string::npos || !parts || (parts->scheme != "http" && parts->scheme != "https"))
    throw invalid();
  std::string rest = url.substr(schemeEnd + 3);
  auto slash = rest.find('/');
  Endpoint endpoint;
  endpoint.scheme = parts->scheme;
  endpoint.authority = rest.substr(0, slash);
  endpoint.host = parts->host;
  endpoint.port = parts->port;
  if (slash != std::string::npos)
    endpoint.basePath = rest.substr(slash);
  if (endpoint.authority.empty() || endpoint.authority.find('@') != std::string::npos ||
      rest.find_first_of("?#") != std::string::npos)
    throw invalid();
  while (!endpoint.basePath.empty() && endpoint.basePath.back() == '/')
    endpoint.basePath.pop_back();
  endpoint.pathStyle = true;
  // User information, query and fragment have been ruled out by now, so this message can repeat
  // the URL.
  if (endpoint.scheme == "http" && !isLoopbackHost(endpoint.host))
    throw S3Error(S3Error::Kind::transport, "Refusing to send credentials over plain HTTP to " + url + "; use https.");
  return endpoint;
}

std::optional<Endpoint> endpointOverride() {
  const char* value = std::getenv(endpointOverrideVariable);
  if (!value || !*value)
    return std::nullopt;
  return parseEndpointOverride(value);
}

namespace {

bool isDNSCompatibleBucket(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63)
    return false;
  // Dots are refused although S3 allows them in bucket names: they would add host labels that the
  // wildcard certificate of the regional endpoint does not cover.
  for (char c : bucket)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
      return false;
  return bucket.front() != '-' && bucket.back() != '-';
}

}  // namespace

std::string Addressing::host(const std::string& bucket) const {
  if (endpoint.pathStyle)
    return endpoint.authority;
  // Acceleration has no path-style form, so the bucket goes into the host without the name check.
  if (accelerate)
    return bucket + ".s3-accelerate.amazonaws.com";
  std::string regional = "s3." + region + ".amazonaws.com";
  return isDNSCompatibleBucket(bucket) ? bucket + "." + regional : regional;
}

std::string Addressing::canonicalPath(const std::string& bucket, const std::string& key) const {
  std::string objectPath = "/" + uriEncode(key, Slash::kept);
  // On the regional endpoint, bucket "my.bucket" with key "a/b" gives "/my.bucket/a/b", while
  // "my-bucket" gives just "/a/b".
  bool pathStyle = endpoint.pathStyle || (!accelerate && !isDNSCompatibleBucket(bucket));
  if (!pathStyle)
    return objectPath;
  return endpoint.basePath + "/" + uriEncode(bucket, Slash::encoded) + objectPath;
}

std::string Addressing::description(const std::string& bucket) const {
  return endpoint.scheme + "://" + host(bucket) + canonicalPath(bucket, "");
}

}  // namespace vouchctl::platform::s3
