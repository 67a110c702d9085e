#pragma once
// Where the HTTPS clients of the program find the certificates they trust:
// the system's store, or SSL_CERT_FILE / SSL_CERT_DIR when set, as curl and
// OpenSSL-based tools read them. Peers and host names are always verified.

#include <curl/curl.h>

#include <optional>
#include <string>

namespace vouchctl::platform {

struct TLSTrust {
  std::optional<std::string> caFile;       // SSL_CERT_FILE
  std::optional<std::string> caDirectory;  // SSL_CERT_DIR

  // Read once from the environment; empty values count as unset.
  static TLSTrust fromEnvironment();

  // Turns on peer and host verification and points `easy` at the trusted certificates. `easy` keeps
  // pointers into this value, which must outlive the transfer.
  void apply(CURL* easy) const;
};

}  // namespace vouchctl::platform
