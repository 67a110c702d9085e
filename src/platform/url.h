#pragma once
// URL parsing and building on libcurl's URL API.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vouchctl::platform {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6 literals
  std::string path;
};

// The normalised text of an absolute URL, with `queryItems` appended as
// percent-encoded name=value pairs; nothing when `text` is not an absolute URL.
std::optional<std::string> makeURL(const std::string& text,
                                   const std::vector<std::pair<std::string, std::string>>& queryItems = {});

// Scheme, host and path of an absolute URL; nothing when it is not one.
std::optional<URLParts> urlParts(const std::string& url);

// True for "localhost", 127.0.0.0/8 and ::1: hosts whose traffic never leaves the machine.
bool isLoopbackHost(std::string_view host);

// True when a request to `url` may be sent: https, or plain http to a loopback host.
bool isAllowedTransport(const std::string& url);

}  // namespace vouchctl::platform
