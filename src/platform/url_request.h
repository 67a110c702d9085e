#pragma once
// A URL request as the web API layer builds it and the credential kinds
// authenticate it. Header names compare case-insensitively, as in HTTP.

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
  double timeoutSeconds = 60;

  // Sets a header, replacing any earlier value under the same name.
  void setHeader(const std::string& name, const std::string& value);
  std::optional<std::string> header(const std::string& name) const;
  // The path of the URL ("/notary/v2/submissions"), empty without a URL.
  std::string path() const;
};

}  // namespace vouchctl::platform
