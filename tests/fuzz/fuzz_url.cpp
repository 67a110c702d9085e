// URLs that come from outside (the log URL of a reply, the base URL setting): parsing never fails
// other than by giving nothing, and plain http is allowed only when the host is a loopback host.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vouchctl::platform;
  std::string text(reinterpret_cast<const char*>(data), size);
  // The normalised text need not parse again: curl decodes "%7f" in a host to a raw control character
  // ("http:/%7ftp:/x" gives "http://\x7ftp/x"); sending such a URL then fails as malformed.
  if (auto url = makeURL(text, {{"name", text}}))
    urlParts(*url);
  auto parts = urlParts(text);
  bool allowed = isAllowedTransport(text);
  if (allowed && !parts)
    __builtin_trap();
  if (allowed && parts->scheme != "https") {
    if (parts->scheme != "http" || parts->host.find('\0') != std::string::npos || !isLoopbackHost(parts->host))
      __builtin_trap();
  }
  if (parts)
    isLoopbackHost(parts->host);
  return 0;
}
