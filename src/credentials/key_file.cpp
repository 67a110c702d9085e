#include "credentials/key_file.h"

#include <cstring>

#include "sys/file_manager.h"

namespace vouchctl {
namespace {

// A PEM P-256 key is about 250 bytes; no key file of any kind comes near this.
constexpr std::size_t maximumKeyFileSize = 16384;

}  // namespace

KeyFileReadError::KeyFileReadError(const std::filesystem::path& path, const std::string& reason)
    : LocalizedError("The file \"" + path.filename().string() + "\" couldn't be opened: " + reason + ".") {}

std::string readKeyFile(const std::filesystem::path& path) {
  try {
    const auto& files = platform::FileManager::defaultManager();
    auto file = files.openForReading(path);
    return files.readWhole(file, maximumKeyFileSize, path, platform::Contents::secret);
  } catch (const platform::FileError& error) {
    switch (error.kind) {
    case platform::FileError::Kind::notRegularFile:
      throw KeyFileReadError(path, error.path.string() + " is not a regular file");
    case platform::FileError::Kind::tooLarge:
      throw KeyFileReadError(path, "it is larger than " + std::to_string(maximumKeyFileSize) +
                                       " bytes, too large for a private key");
    case platform::FileError::Kind::shortRead:
    case platform::FileError::Kind::system: break;
    }
    throw KeyFileReadError(path, error.errorCode ? std::strerror(error.errorCode) : "it cannot be read");
  }
}

}  // namespace vouchctl
