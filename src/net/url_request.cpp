#include "net/url_request.h"

#include <strings.h>

#include "util/secret_string.h"

namespace vouchctl::platform {

URLRequest::~URLRequest() {
  for (auto& [name, value] : headers)
    secureErase(value);
}

void URLRequest::setHeader(const std::string& name, const std::string& value) {
  for (auto& [key, existing] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) {
      existing = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::optional<std::string> URLRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0)
      return value;
  return std::nullopt;
}

std::string URLRequest::path() const {
  auto scheme = url.find("://");
  if (scheme == std::string::npos)
    return {};
  auto start = url.find('/', scheme + 3);
  if (start == std::string::npos)
    return {};
  auto end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace vouchctl::platform
