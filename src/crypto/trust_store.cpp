#include "crypto/trust_store.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vouchctl::platform {

bool addCABundleToTrustStore(ssl_ctx_st* context, const std::string& path) {
  X509_STORE* store = context ? SSL_CTX_get_cert_store(context) : nullptr;
  return store && X509_STORE_load_file(store, path.c_str()) == 1;
}

}  // namespace vouchctl::platform
