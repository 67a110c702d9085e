/*
 * Computes MD5 and SHA-256 digests and HMAC-SHA-256 tags with OpenSSL, and turns raw bytes into
 * hex or Base64 text. A StreamingDigest sets up its context in the constructor, takes input
 * through update() and ends with finish(), after which it takes no more input; sha256() and md5()
 * run that sequence over one buffer. Digests and tags are raw bytes in a std::string and may
 * contain zero bytes.
 */
#include "platform/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vouchctl::platform::digest {

struct StreamingDigest::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

static const EVP_MD* evpFor(Algorithm algorithm) { return algorithm == Algorithm::md5 ? EVP_md5() : EVP_sha256(); }

StreamingDigest::StreamingDigest(Algorithm algorithm) : context_(std::make_unique<Context>()), algorithm_(algorithm) {
  context_->ctx = EVP_MD_CTX_new();
  // If this throws, the destructor of StreamingDigest does not run, but context_ is already built,
  // so it still frees the context; EVP_MD_CTX_free accepts null.
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, evpFor(algorithm), nullptr) != 1)
    throw DigestError("Could not start a digest computation.");
}

// Defined here because unique_ptr needs the complete Context to delete it. A moved-from digest has
// no context and must not be fed or finished.
StreamingDigest::~StreamingDigest() = default;
StreamingDigest::StreamingDigest(StreamingDigest&&) noexcept = default;
StreamingDigest& StreamingDigest::operator=(StreamingDigest&&) noexcept = default;

void StreamingDigest::update(const void* data, std::size_t size) {
  // Keeps the null pointer of an empty string_view away from OpenSSL.
  if (size == 0) return;
  if (EVP_DigestUpdate(context_->ctx, data, size) != 1) throw DigestError("Could not update a digest computation.");
}

std::string StreamingDigest::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, out, &length) != 1) throw DigestError("Could not finish a digest computation.");
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string_view algorithmName(Algorithm algorithm) { return algorithm == Algorithm::md5 ? "MD5" : "SHA256"; }

std::string sha256(std::string_view bytes) {
  StreamingDigest d(Algorithm::sha256);
  d.update(bytes);
  return d.finish();
}

std::string md5(std::string_view bytes) {
  StreamingDigest d(Algorithm::md5);
  d.update(bytes);
  return d.finish();
}

std::string hmacSha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length))
    throw DigestError("Could not compute an HMAC.");
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 0x0f]);
  }
  return text;
}

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
    // which gives 19, 22, 5, 46 and so "TWFu".
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    text += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  if (bytes.size() - i == 1) {
    // The missing low bits count as zero: a lone "M" (0x4D) gives 19 and 16, so "TQ==".
    unsigned v = at(i) << 16;
    text += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    unsigned v = at(i) << 16 | at(i + 1) << 8;
    text += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return text;
}

}  // namespace vouchctl::platform::digest
