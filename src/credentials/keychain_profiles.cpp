#include "credentials/keychain_profiles.h"

namespace vouchctl {

std::shared_ptr<platform::Keychain> openKeychain(const std::optional<std::filesystem::path>&) { return nullptr; }

} // namespace vouchctl
