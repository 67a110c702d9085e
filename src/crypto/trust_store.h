#pragma once
// The certificates a TLS context trusts, for the HTTPS clients whose library hands them OpenSSL's
// context once it has loaded its own trust settings.

#include <string>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace vouchctl::platform {

// Adds the certificates of the PEM bundle at `path` to the trust store of `context`, next to what it
// trusts already. False when the file cannot be read or holds no certificate.
bool addCABundleToTrustStore(ssl_ctx_st* context, const std::string& path);

}  // namespace vouchctl::platform
