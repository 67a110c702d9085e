#pragma once
// A URL request as the web API layer builds it and the credential kinds
// authenticate it. Header names compare case-insensitively, as in HTTP.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vouchctl::platform {

struct URLRequest {
  URLRequest() = default;
  URLRequest(const URLRequest&) = default;
  URLRequest(URLRequest&&) noexcept = default;
  URLRequest& operator=(const URLRequest&) = default;
  URLRequest& operator=(URLRequest&&) noexcept = default;
  // Wipes the header values: they carry the credentials.
  ~URLRequest();

  std::string method = "GET";
  std::string url;  // absolute URL; empty when the request has none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Idle limit: connecting, or a reply that stalls, for this long ends the request.
  double timeoutSeconds = 60;
  // Whole limit: the request ends this long after it started, however steadily the reply arrives.
  double totalTimeoutSeconds = 300;
  // When set, the request also ends at this time, and one due to start later fails at this time.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A reply body larger than this ends the request with URLError::responseTooLarge.
  std::size_t maximumBodySize = 256u * 1024 * 1024;

  // Sets a header, replacing any earlier value under the same name.
  void setHeader(const std::string& name, const std::string& value);
  std::optional<std::string> header(const std::string& name) const;
  // The path of the URL ("/notary/v2/submissions"), empty without a URL.
  std::string path() const;
};

}  // namespace vouchctl::platform
