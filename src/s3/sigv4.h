#pragma once
// AWS Signature Version 4 for S3 requests (header-based, with the session
// token of temporary credentials).

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace vouchctl::platform::s3 {

struct AWSCredentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty for long-term keys
};

struct SigningRequest {
  std::string method;         // "PUT"
  std::string host;           // the Host header's value, with ":port" when it is not the default
  std::string canonicalPath;  // already URI-encoded, "/bucket/key"
  std::vector<std::pair<std::string, std::string>> query;    // not encoded; "uploads" -> ""
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers to sign (content-md5, content-type)
  std::string payloadSha256Hex;
};

// RFC 3986 encoding as SigV4 wants it: unreserved characters stay, everything
// else is %XX; "/" stays when `keepSlash`.
// Whether '/' stays as it is (object keys in a path) or is encoded too (bucket names, query values).
enum class Slash { kept, encoded };
std::string uriEncode(const std::string& text, Slash slash);

// The query string in canonical (sorted, encoded) form, also used in the URL.
std::string canonicalQueryString(std::vector<std::pair<std::string, std::string>> query);

// Returns every header to send for the request: host, x-amz-date,
// x-amz-content-sha256, x-amz-security-token (when there is a token), the
// request's own headers and authorization. `now` is the signing time.
std::vector<std::pair<std::string, std::string>> signedHeaders(const SigningRequest& request,
                                                               const AWSCredentials& credentials,
                                                               const std::string& region, std::time_t now);

}  // namespace vouchctl::platform::s3
