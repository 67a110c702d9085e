#pragma once
// Bytes that held a secret, and how they are wiped.

#include <cstddef>
#include <string>
#include <utility>

namespace vouchctl::platform {

// Overwrites the bytes (key material) in a way the compiler keeps, then empties the string.
void secureErase(std::string& bytes);
// Overwrites `size` bytes at `data` in a way the compiler keeps.
void secureErase(void* data, std::size_t size);

// Bytes that held a password, a token or key material: wiped when the value
// goes away, on every way out of the scope that owns it. Moves leave the
// source empty; there are no copies.
class SecretString {
public:
  SecretString() = default;
  explicit SecretString(std::string bytes) : bytes_(std::move(bytes)) {}
  ~SecretString() { secureErase(bytes_); }
  SecretString(SecretString&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      secureErase(bytes_);
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  const std::string& str() const { return bytes_; }

private:
  std::string bytes_;
};

}  // namespace vouchctl::platform
