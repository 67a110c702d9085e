#pragma once
// Reading the private-key file of an API key.

#include <filesystem>
#include <string>

#include "util/error.h"

namespace vouchctl {

// A key file that cannot be read.
class KeyFileReadError : public LocalizedError {
public:
  KeyFileReadError(const std::filesystem::path& path, const std::string& reason);
};

// The whole file as bytes. Throws KeyFileReadError.
std::string readKeyFile(const std::filesystem::path& path);

}  // namespace vouchctl
