// The API key file: PEM text, its DER and the PKCS#8 structure inside, up to a
// signed token. Any bytes give a token or one of the reader's own errors.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "credentials/expiring_cache.h"
#include "credentials/token_signer.h"
#include "crypto/crypto.h"

namespace {

void walk(const vouchctl::ASN1Element& element) {
  for (const auto& child : element.elements)
    walk(child);
  if (element.elem)
    walk(*element.elem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  // The input as DER straight away, then as the PEM text of a key file.
  auto [element, occupied] = vouchctl::ASN1Element::parse(bytes);
  if (occupied > bytes.size())
    __builtin_trap();
  walk(element);
  try {
    vouchctl::x963Representation(bytes);
  } catch (const vouchctl::JWTError&) {
  }

  // An expiry this close is never served from the token cache, so every input is read and signed afresh.
  try {
    auto token = vouchctl::generateJWT(bytes, "FUZZKEY123", "69a6de7e-0000-47e3-e053-5b8c7c11a4d1",
                                       vouchctl::ExpiringCache::currentUnixSecond());
    if (token.empty())
      __builtin_trap();
  } catch (const vouchctl::JWTError&) {
  } catch (const vouchctl::platform::CryptoError&) {
  }
  return 0;
}
