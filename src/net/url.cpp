#include "net/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vouchctl::platform {

namespace {

struct URLHandle {
  CURLU* handle = curl_url();
  ~URLHandle() { curl_url_cleanup(handle); }
};

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value)
    return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

std::optional<std::string> makeURL(const std::string& text,
                                   const std::vector<std::pair<std::string, std::string>>& queryItems) {
  URLHandle url;
  if (!url.handle || curl_url_set(url.handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  if (!part(url.handle, CURLUPART_HOST))
    return std::nullopt;
  for (const auto& [name, value] : queryItems) {
    std::string item = name + "=" + value;
    if (curl_url_set(url.handle, CURLUPART_QUERY, item.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK)
      return std::nullopt;
  }
  return part(url.handle, CURLUPART_URL);
}

std::optional<URLParts> urlParts(const std::string& text) {
  URLHandle url;
  if (!url.handle || curl_url_set(url.handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto scheme = part(url.handle, CURLUPART_SCHEME);
  auto host = part(url.handle, CURLUPART_HOST);
  if (!scheme || !host)
    return std::nullopt;
  URLParts parts;
  parts.scheme = *scheme;
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  parts.host = *host;
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  parts.path = part(url.handle, CURLUPART_PATH).value_or("/");
  auto port = part(url.handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.port = port ? std::atoi(port->c_str()) : 0;
  return parts;
}

bool URLParts::sameOrigin(const URLParts& other) const {
  return scheme == other.scheme && port == other.port && strcasecmp(host.c_str(), other.host.c_str()) == 0;
}

bool isLocalhostName(std::string_view host) {
  return host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0;
}

std::string localhostPin(int port) { return "localhost:" + std::to_string(port) + ":127.0.0.1,[::1]"; }

std::optional<std::string> resolveURL(const std::string& base, const std::string& location) {
  URLHandle url;
  if (!url.handle || curl_url_set(url.handle, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.handle, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  return part(url.handle, CURLUPART_URL);
}

bool isLoopbackHost(std::string_view hostView) {
  std::string host(hostView);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (isLocalhostName(host))
    return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

bool isAllowedTransport(const std::string& url) {
  auto parts = urlParts(url);
  if (!parts)
    return false;
  if (parts->scheme == "https")
    return true;
  return parts->scheme == "http" && isLoopbackHost(parts->host);
}

}  // namespace vouchctl::platform
