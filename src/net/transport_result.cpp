#include "net/transport_result.h"

#include <curl/curl.h>

namespace vouchctl::platform {

TransportFailure TransportResult::failure() const {
  switch (static_cast<CURLcode>(code_)) {
  case CURLE_OK: return TransportFailure::none;
  case CURLE_OPERATION_TIMEDOUT: return TransportFailure::timedOut;
  case CURLE_PEER_FAILED_VERIFICATION: return TransportFailure::untrustedPeer;
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_CERTPROBLEM: return TransportFailure::unusableCertificates;
  case CURLE_URL_MALFORMAT: return TransportFailure::malformedURL;
  case CURLE_UNSUPPORTED_PROTOCOL: return TransportFailure::unsupportedProtocol;
  default: return TransportFailure::other;
  }
}

}  // namespace vouchctl::platform
