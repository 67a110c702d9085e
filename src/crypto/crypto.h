#pragma once
// The crypto service of the program on OpenSSL 3: digests, HMAC, random bytes, scrypt, the sealed
// box (AES-256-GCM) and ECDSA P-256 signing with raw r||s signatures.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/base64.h"
#include "util/error.h"
#include "util/secret_string.h"

namespace vouchctl::platform {

// A failure of the crypto service: a key it refuses, a signing failure.
class CryptoError : public LocalizedError {
public:
  explicit CryptoError(const std::string& text) : LocalizedError(text) {}
};

enum class DigestAlgorithm { md5, sha256 };

// A streaming digest; feed it with update() and read it once with finish().
// Throws CryptoError when the library cannot set up or compute the digest.
class Hasher {
public:
  explicit Hasher(DigestAlgorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The raw digest (16 bytes for MD5, 32 for SHA-256). Ends the hasher.
  std::string finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256(std::string_view bytes);
std::string md5(std::string_view bytes);
// HMAC with SHA-256; the raw 32-byte tag.
std::string hmacSHA256(std::string_view key, std::string_view message);

// Random bytes from the library's CSPRNG. Throws CryptoError.
std::string randomBytes(std::size_t count);

// A P-256 private key for ECDSA signatures over SHA-256.
class P256SigningKey {
public:
  // The key from its X9.63 form: 0x04, X, Y (32 bytes each) and the private
  // scalar (32 bytes). Throws CryptoError when the sizes are wrong, the point
  // is not on the curve or does not belong to the scalar.
  static P256SigningKey fromX963(std::string_view x963);
  ~P256SigningKey();
  P256SigningKey(P256SigningKey&&) noexcept;
  P256SigningKey& operator=(P256SigningKey&&) noexcept;
  P256SigningKey(const P256SigningKey&) = delete;
  P256SigningKey& operator=(const P256SigningKey&) = delete;

  // ECDSA over the SHA-256 of `message`: r followed by s, 32 bytes each.
  // Throws CryptoError.
  std::string signatureRaw(std::string_view message) const;
  // The public point in uncompressed X9.63 form (65 bytes).
  std::string publicKeyX963() const;

private:
  struct Key;
  explicit P256SigningKey(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

// scrypt (RFC 7914) of a password. Throws CryptoError for parameters the
// library refuses.
std::string scryptKey(std::string_view password, std::string_view salt, std::uint64_t n, std::uint32_t r,
                      std::uint32_t p, std::size_t length);

// AES-256-GCM with a 12-byte nonce: the ciphertext followed by the 16-byte tag.
// Throws CryptoError.
std::string aes256GCMSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                          std::string_view associatedData);
// Opens what aes256GCMSeal made; nothing when the tag does not verify (wrong
// key, altered data or associated data).
std::optional<std::string> aes256GCMOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                         std::string_view associatedData);

// Constant-time comparison of two byte strings of equal length.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Makes OpenSSL wipe what it frees. OpenSSL takes allocation functions only before it has allocated
// anything, so call it first thing in the entry point. False when that moment had passed.
bool wipeMemoryFreedByOpenSSL();

}  // namespace vouchctl::platform
