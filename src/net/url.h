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
  int port = 0;  // the explicit port, else the scheme's default (80, 443)

  // Scheme, host and port: requests to another origin never carry credentials.
  bool sameOrigin(const URLParts& other) const;
};

// The normalised text of an absolute URL, with `queryItems` appended as
// percent-encoded name=value pairs; nothing when `text` is not an absolute URL.
std::optional<std::string> makeURL(const std::string& text,
                                   const std::vector<std::pair<std::string, std::string>>& queryItems = {});

// Scheme, host and path of an absolute URL; nothing when it is not one.
std::optional<URLParts> urlParts(const std::string& url);

// True for the literal addresses 127.0.0.0/8 and ::1 and the name "localhost" (any case): hosts whose
// traffic never leaves the machine. Other names ("localhost.", "a.localhost") are resolved by DNS and
// so are not loopback.
bool isLoopbackHost(std::string_view host);

// True for the name "localhost", which a client must pin to the loopback addresses rather than resolve.
bool isLocalhostName(std::string_view host);

// The resolver entry that pins "localhost" on `port` to the loopback addresses, in libcurl's
// CURLOPT_RESOLVE form.
std::string localhostPin(int port);

// `location` (absolute, or relative to `base`) as an absolute URL; nothing when it is not one.
std::optional<std::string> resolveURL(const std::string& base, const std::string& location);

// True when a request to `url` may be sent: https, or plain http to a loopback host.
bool isAllowedTransport(const std::string& url);

}  // namespace vouchctl::platform
