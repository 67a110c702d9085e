#include "net/tls_trust.h"

#include <cstdlib>

namespace vouchctl::platform {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value)
    return std::nullopt;
  return std::string(value);
}

}  // namespace

TLSTrust TLSTrust::fromEnvironment() { return {environment("SSL_CERT_FILE"), environment("SSL_CERT_DIR")}; }

}  // namespace vouchctl::platform
