#pragma once
// Credential profiles stored as generic-password items in a keychain.

#include <filesystem>
#include <memory>
#include <optional>

namespace vouchctl {
namespace platform {
class Keychain;
}

// Opens the keychain file at `url`, or checks the user's default keychain
// when no URL is given (and returns no reference). Throws KeychainError or the
// platform keychain's error.
std::shared_ptr<platform::Keychain> openKeychain(const std::optional<std::filesystem::path>& url);

} // namespace vouchctl
