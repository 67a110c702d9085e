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

void TLSTrust::apply(CURL* easy) const {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (caFile)
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile->c_str());
  if (caDirectory)
    curl_easy_setopt(easy, CURLOPT_CAPATH, caDirectory->c_str());
}

}  // namespace vouchctl::platform
