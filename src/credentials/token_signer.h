#pragma once
// ES256 tokens for developer-portal API keys, and the small DER reader that
// turns the key file (PEM, PKCS#8) into the X9.63 form the crypto layer takes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace vouchctl {

// Failures of the key reader, shown by their case name.
class JWTError : public PlainError {
public:
  enum class Case { invalidP8, invalidAsn1, invalidPrivateKeyContents };
  explicit JWTError(Case c) : PlainError(caseName(c)), case_(c) {}
  Case errorCase() const { return case_; }
  static const char* caseName(Case c);

private:
  Case case_;
};

// One parsed DER element.
struct ASN1Element {
  enum class Kind { seq, integer, bytes, constructed, unknown };
  Kind kind = Kind::unknown;
  std::vector<ASN1Element> elements;  // seq
  std::int64_t intValue = 0;          // integer (at most 7 content bytes)
  std::string data;                   // bytes
  std::uint8_t tag = 0;               // constructed: the low 5 bits of the identifier
  std::shared_ptr<ASN1Element> elem;  // constructed: the inner element

  // The first element at the start of `bytes` and the number of bytes its
  // header and declared content occupy. Never fails: input that runs short,
  // lengths that do not fit, or nesting beyond a sane depth give `unknown`.
  static std::pair<ASN1Element, std::size_t> parse(std::string_view bytes);
  // The declared length and the size of the length field that starts `bytes`;
  // nothing when the field runs past the end or does not fit a signed 64-bit
  // value.
  static std::optional<std::pair<std::int64_t, std::size_t>> readLength(std::string_view bytes);
};

// The DER bytes of a PEM text. Throws JWTError(invalidP8).
std::string derData(std::string_view pem);
// The X9.63 form (public point, then private scalar) of a PKCS#8 P-256 key.
// Throws JWTError(invalidAsn1).
std::string x963Representation(std::string_view pkcs8);
// URL-safe Base64 of the sorted, whitespace-free JSON text of `object`.
// Throws the JSON library's error for text that is not UTF-8.
std::string base64URLEncodedJSON(const nlohmann::json& object);

// A compact ES256 token for the key, or the cached one for `keyId` while it
// has at least 120 seconds left. Throws JWTError, a JSON error or
// platform::CryptoError; nothing is cached on failure.
std::string generateJWT(const std::string& privateKey, const std::string& keyId, const std::string& issuerId,
                        std::int64_t expiry);

}  // namespace vouchctl
