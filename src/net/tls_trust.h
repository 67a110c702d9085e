#pragma once
// Where the HTTPS clients of the program find the certificates they trust:
// the system's store, or SSL_CERT_FILE / SSL_CERT_DIR when set, as curl and
// OpenSSL-based tools read them. Peers and host names are always verified.

#include <optional>
#include <string>

namespace vouchctl::platform {

struct TLSTrust {
  std::optional<std::string> caFile;       // SSL_CERT_FILE
  std::optional<std::string> caDirectory;  // SSL_CERT_DIR

  // Read once from the environment; empty values count as unset. RequestCore::verifyPeers applies it.
  static TLSTrust fromEnvironment();
};

}  // namespace vouchctl::platform
