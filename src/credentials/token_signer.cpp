#include "credentials/token_signer.h"

#include <nlohmann/json.hpp>

#include "credentials/expiring_cache.h"
#include "crypto/crypto.h"
#include "output/lustrel_logger.h"
#include "text/unicode.h"

namespace vouchctl {
namespace {

// Real keys nest three levels deep; anything far beyond is hostile input.
constexpr int kMaxDepth = 32;

// Returns the element and the bytes it occupies. The failures return kind `unknown` and claim the
// whole input, so callers must test the kind before using the size.
std::pair<ASN1Element, std::size_t> parseElement(std::string_view d, int depth) {
  ASN1Element element;
  if (d.size() < 2)
    return {element, d.size()};
  if (depth > kMaxDepth)
    return {element, d.size()};
  auto length = ASN1Element::readLength(d.substr(1));
  if (!length)
    return {element, d.size()};
  // Header size is the tag byte plus the length field. For 30 81 87 readLength gives length 135
  // and field size 2, so the content starts at offset 3.
  std::size_t h = 1 + length->second;
  std::int64_t declared = length->first;
  // Compares with what remains after the header instead of adding, so a huge declared length
  // cannot overflow. The first test keeps the subtraction from wrapping.
  if (h > d.size() || static_cast<std::uint64_t>(declared) > d.size() - h)
    return {element, d.size()};
  std::size_t l = static_cast<std::size_t>(declared);
  std::size_t occupied = h + l;
  unsigned char t = static_cast<unsigned char>(d[0]);

  if (t == 0x02) {
    // Seven bytes make at most 56 bits, which fit the signed 64-bit field. Longer integers, such
    // as big key numbers, are kept as raw bytes.
    if (l <= 7) {
      element.kind = ASN1Element::Kind::integer;
      std::int64_t value = 0;
      for (std::size_t i = 0; i < l; ++i)
        value = (value << 8) | static_cast<unsigned char>(d[h + i]);
      element.intValue = value;
    } else {
      element.kind = ASN1Element::Kind::bytes;
      element.data = std::string(d.substr(h, l));
    }
    return {element, occupied};
  }
  if (t == 0x30) {
    element.kind = ASN1Element::Kind::seq;
    std::string_view rest = d.substr(h);
    std::size_t consumed = 0;
    while (consumed < l) {
      if (rest.empty())
        return {ASN1Element{}, d.size()};
      auto [child, size] = parseElement(rest, depth + 1);
      // One unreadable child discards the whole sequence. A readable child takes at least two
      // bytes, so the loop always advances.
      if (child.kind == ASN1Element::Kind::unknown)
        return {ASN1Element{}, d.size()};
      element.elements.push_back(std::move(child));
      consumed += size;
      rest.remove_prefix(std::min(size, rest.size()));
    }
    return {element, occupied};
  }
  if ((t & 0xE0) == 0xA0) {
    element.kind = ASN1Element::Kind::constructed;
    element.tag = t & 0x1F;
    // Only the first inner element is kept, and it may be `unknown` without failing this one;
    // whoever uses `elem` has to check its kind.
    element.elem = std::make_shared<ASN1Element>(parseElement(d.substr(h), depth + 1).first);
    return {element, occupied};
  }
  // Other tags, octet and bit strings among them, keep their raw content without further parsing.
  element.kind = ASN1Element::Kind::bytes;
  element.data = std::string(d.substr(h, l));
  return {element, occupied};
}

}  // namespace

const char* JWTError::caseName(Case c) {
  switch (c) {
  case Case::invalidP8: return "invalidP8";
  case Case::invalidAsn1: return "invalidAsn1";
  case Case::invalidPrivateKeyContents: return "invalidPrivateKeyContents";
  }
  return "invalidAsn1";
}

std::optional<std::pair<std::int64_t, std::size_t>> ASN1Element::readLength(std::string_view bytes) {
  if (bytes.empty())
    return std::nullopt;
  unsigned char b = static_cast<unsigned char>(bytes[0]);
  if (b < 0x80)
    return std::pair<std::int64_t, std::size_t>{b, 1};
  if (b == 0x80)
    return std::pair<std::int64_t, std::size_t>{0, 1};
  // In the long form the low seven bits say how many length bytes follow: 82 01 0A has two, giving
  // 1 × 256 + 10 = 266 and a field size of 3.
  std::size_t n = b & 0x7F;
  if (n + 1 > bytes.size())
    return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    // Tested before the shift, so the next byte cannot push the value past INT64_MAX.
    if (value > (static_cast<std::uint64_t>(INT64_MAX) >> 8))
      return std::nullopt;
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return std::pair<std::int64_t, std::size_t>{static_cast<std::int64_t>(value), n + 1};
}

std::pair<ASN1Element, std::size_t> ASN1Element::parse(std::string_view bytes) { return parseElement(bytes, 0); }

std::string derData(std::string_view pem) {
  std::string body;
  std::size_t start = 0;
  while (start <= pem.size()) {
    std::size_t end = pem.find('\n', start);
    if (end == std::string_view::npos)
      end = pem.size();
    std::string_view line = pem.substr(start, end - start);
    // Drops the BEGIN and END marker lines and joins the rest, since Base64 text in PEM is wrapped
    // over several lines.
    if (!line.empty() && line.substr(0, 5) != "-----")
      body += line;
    start = end + 1;
  }
  auto decoded = platform::base64Decode(body);
  if (!decoded)
    throw JWTError(JWTError::Case::invalidP8);
  return *decoded;
}

// In PKCS#8 the third outer element is an octet string that holds a second DER structure, so
// parsing happens twice. The inner sequence must have the scalar at index 1 and the wrapped public
// key at index 3; a key without the public part is refused.
std::string x963Representation(std::string_view pkcs8) {
  using Kind = ASN1Element::Kind;
  auto invalid = [] { return JWTError(JWTError::Case::invalidAsn1); };
  ASN1Element outer = ASN1Element::parse(pkcs8).first;
  if (outer.kind != Kind::seq || outer.elements.size() < 3 || outer.elements[2].kind != Kind::bytes)
    throw invalid();
  ASN1Element inner = ASN1Element::parse(outer.elements[2].data).first;
  if (inner.kind != Kind::seq || inner.elements.size() < 4)
    throw invalid();
  const ASN1Element& scalar = inner.elements[1];
  const ASN1Element& publicKey = inner.elements[3];
  if (scalar.kind != Kind::bytes || publicKey.kind != Kind::constructed || !publicKey.elem ||
      publicKey.elem->kind != Kind::bytes)
    throw invalid();
  const std::string& bits = publicKey.elem->data;
  // A bit string starts with a count of unused bits, here zero, which is not part of the point. An
  // uncompressed P-256 point shrinks from 66 to 65 bytes, and the 32-byte scalar brings the result
  // to 97.
  std::size_t firstNonZero = bits.find_first_not_of('\0');
  std::string result = firstNonZero == std::string::npos ? std::string() : bits.substr(firstNonZero);
  result += scalar.data;
  return result;
}

std::string base64URLEncodedJSON(const nlohmann::json& object) { return platform::base64URLEncode(object.dump()); }

std::string generateJWT(const std::string& privateKey, const std::string& keyId, const std::string& issuerId,
                        std::int64_t expiry) {
  if (auto cached = ExpiringCache::get(keyId)) {
    loggers::jwt().debug("Using cached JWT value for key ID: " + keyId);
    return *cached;
  }
  loggers::jwt().debug("Generating new JWT for key ID: " + keyId + ".");
  nlohmann::json header = {{"alg", "ES256"}, {"kid", keyId}};
  nlohmann::json claims = {{"aud", "portello-v1"}, {"exp", expiry}, {"iss", issuerId}};
  std::string signingInput = base64URLEncodedJSON(header) + "." + base64URLEncodedJSON(claims);

  if (!platform::isValidUTF8(privateKey))
    throw JWTError(JWTError::Case::invalidPrivateKeyContents);
  // The DER and X9.63 bytes hold the private scalar.
  platform::SecretString der(derData(privateKey));
  platform::SecretString x963(x963Representation(der.str()));
  platform::P256SigningKey key = platform::P256SigningKey::fromX963(x963.str());
  std::string token = signingInput + "." + platform::base64URLEncode(key.signatureRaw(signingInput));

  loggers::jwt().info("Caching newly generated JWT. key ID: " + keyId + ", JWT: " + privateText("String"));
  ExpiringCache::set(keyId, token, expiry);
  return token;
}

}  // namespace vouchctl
