#include "crypto/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "util/secure_memory.h"

namespace vouchctl::platform {
namespace {

[[noreturn]] void fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += " (" + std::string(buffer) + ")";
  }
  ERR_clear_error();
  throw CryptoError(text);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct EcdsaSigDeleter {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

}  // namespace

struct Hasher::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx;
};

Hasher::Hasher(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx)
    fail("Could not create a digest context");
  const EVP_MD* md = algorithm == DigestAlgorithm::md5 ? EVP_md5() : EVP_sha256();
  if (EVP_DigestInit_ex(state_->ctx.get(), md, nullptr) != 1)
    fail("Could not start the digest");
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Hasher::update(const void* data, std::size_t size) {
  if (!state_ || !state_->ctx)
    throw CryptoError("The digest was already finished");
  if (size == 0)
    return;
  if (EVP_DigestUpdate(state_->ctx.get(), data, size) != 1)
    fail("Could not compute the digest");
}

std::string Hasher::finish() {
  if (!state_ || !state_->ctx)
    throw CryptoError("The digest was already finished");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) != 1)
    fail("Could not finish the digest");
  state_->ctx.reset();
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string sha256(std::string_view bytes) {
  Hasher hasher(DigestAlgorithm::sha256);
  hasher.update(bytes);
  return hasher.finish();
}

std::string md5(std::string_view bytes) {
  Hasher hasher(DigestAlgorithm::md5);
  hasher.update(bytes);
  return hasher.finish();
}

std::string hmacSHA256(std::string_view key, std::string_view message) {
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag, &length))
    fail("Could not compute the HMAC");
  return std::string(reinterpret_cast<char*>(tag), length);
}

std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    fail("Could not get random bytes");
  return out;
}

std::string scryptKey(std::string_view password, std::string_view salt, std::uint64_t n, std::uint32_t r,
                      std::uint32_t p, std::size_t length) {
  std::string key(length, '\0');
  // Room for the 128 * r * n bytes that scrypt needs, plus its small extras.
  std::uint64_t maxMemory = 128ull * r * n + 128ull * r * p + (1u << 20);
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                     n, r, p, maxMemory, reinterpret_cast<unsigned char*>(key.data()), length) != 1)
    fail("Could not derive the key");
  return key;
}

std::string aes256GCMSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                          std::string_view associatedData) {
  if (key.size() != 32 || nonce.size() != 12)
    throw CryptoError("Wrong AES-256-GCM key or nonce size");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx)
    fail("Could not create a cipher context");
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) != 1)
    fail("Could not encrypt");
  int length = 0;
  if (!associatedData.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, u(associatedData), static_cast<int>(associatedData.size())) != 1)
    fail("Could not encrypt");
  std::string out(plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), o, &length, u(plaintext), static_cast<int>(plaintext.size())) != 1)
      fail("Could not encrypt");
    written = length;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), o + written, &length) != 1)
    fail("Could not encrypt");
  written += length;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + written) != 1)
    fail("Could not encrypt");
  out.resize(static_cast<std::size_t>(written) + 16);
  return out;
}

std::optional<std::string> aes256GCMOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                         std::string_view associatedData) {
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16)
    return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx)
    fail("Could not create a cipher context");
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string_view ciphertext = sealed.substr(0, sealed.size() - 16);
  std::string tag(sealed.substr(sealed.size() - 16));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) != 1)
    fail("Could not decrypt");
  int length = 0;
  if (!associatedData.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, u(associatedData), static_cast<int>(associatedData.size())) != 1)
    fail("Could not decrypt");
  std::string out(ciphertext.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!ciphertext.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), o, &length, u(ciphertext), static_cast<int>(ciphertext.size())) != 1)
      fail("Could not decrypt");
    written = length;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1)
    fail("Could not decrypt");
  if (EVP_DecryptFinal_ex(ctx.get(), o + written, &length) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + length));
  return out;
}

struct P256SigningKey::Key {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey;
};

P256SigningKey::P256SigningKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
P256SigningKey::~P256SigningKey() = default;
P256SigningKey::P256SigningKey(P256SigningKey&&) noexcept = default;
P256SigningKey& P256SigningKey::operator=(P256SigningKey&&) noexcept = default;

P256SigningKey P256SigningKey::fromX963(std::string_view x963) {
  if (x963.size() != 97 || static_cast<unsigned char>(x963[0]) != 0x04)
    throw CryptoError("Invalid P-256 key: expected 97 bytes of X9.63 representation, got " +
                      std::to_string(x963.size()));
  std::string_view publicPoint = x963.substr(0, 65);
  std::string_view scalar = x963.substr(65);
  std::unique_ptr<BIGNUM, BnDeleter> priv(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), static_cast<int>(scalar.size()), nullptr));
  if (!priv)
    fail("Invalid P-256 key");
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(), publicPoint.size()) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1)
    fail("Invalid P-256 key");
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params)
    fail("Invalid P-256 key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1 || !raw)
    fail("Invalid P-256 key: the point is not on the curve");
  auto key = std::make_unique<Key>();
  key->pkey.reset(raw);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1)
    fail("Invalid P-256 key: the public point is not on the curve");
  if (EVP_PKEY_pairwise_check(check.get()) != 1)
    fail("Invalid P-256 key: the public point does not belong to the private "
         "key");
  return P256SigningKey(std::move(key));
}

std::string P256SigningKey::signatureRaw(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey.get()) != 1)
    fail("Could not sign");
  std::size_t length = 0;
  auto* data = reinterpret_cast<const unsigned char*>(message.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data, message.size()) != 1)
    fail("Could not sign");
  std::string der(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length, data, message.size()) != 1)
    fail("Could not sign");
  der.resize(length);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig)
    fail("Could not read the signature");
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32)
    fail("Could not convert the signature");
  return raw;
}

std::string P256SigningKey::publicKeyX963() const {
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key_->pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) != 1)
    fail("Could not read the public key");
  std::string out(length, '\0');
  if (EVP_PKEY_get_octet_string_param(key_->pkey.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(out.data()), out.size(), &length) != 1)
    fail("Could not read the public key");
  out.resize(length);
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

void* opensslMalloc(std::size_t size, const char*, int) { return std::malloc(size); }
void* opensslRealloc(void* block, std::size_t size, const char*, int) { return wipingRealloc(block, size); }
void opensslFree(void* block, const char*, int) { wipeAndFree(block); }

}  // namespace

bool wipeMemoryFreedByOpenSSL() { return CRYPTO_set_mem_functions(opensslMalloc, opensslRealloc, opensslFree) == 1; }

}  // namespace vouchctl::platform
