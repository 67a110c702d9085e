#pragma once
// Digests, HMAC and Base64 for file hashing and request signing, on OpenSSL's
// EVP interface.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vouchctl::platform::digest {

// A failure inside the crypto library (it cannot set up or run a digest).
class DigestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Algorithm { md5, sha256 };

// A streaming digest: feed it with update(), read it once with finish().
// Throws DigestError when the library fails.
class StreamingDigest {
 public:
  explicit StreamingDigest(Algorithm algorithm);
  ~StreamingDigest();
  StreamingDigest(StreamingDigest&&) noexcept;
  StreamingDigest& operator=(StreamingDigest&&) noexcept;
  StreamingDigest(const StreamingDigest&) = delete;
  StreamingDigest& operator=(const StreamingDigest&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The raw digest bytes (16 for MD5, 32 for SHA-256).
  std::string finish();
  Algorithm algorithm() const { return algorithm_; }

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  Algorithm algorithm_;
};

// The algorithm's name as the crypto service shows it ("MD5", "SHA256").
std::string_view algorithmName(Algorithm algorithm);

// Raw SHA-256 / MD5 of bytes.
std::string sha256(std::string_view bytes);
std::string md5(std::string_view bytes);
// Raw HMAC-SHA-256 tag.
std::string hmacSha256(std::string_view key, std::string_view message);

// Lower-case, zero-padded hexadecimal of raw bytes.
std::string hex(std::string_view bytes);
// Standard Base64 (RFC 4648, "+" and "/", "=" padding, no line breaks).
std::string base64(std::string_view bytes);

}  // namespace vouchctl::platform::digest
