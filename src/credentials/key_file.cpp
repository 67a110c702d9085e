#include "credentials/key_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vouchctl {

KeyFileReadError::KeyFileReadError(const std::filesystem::path& path, const std::string& reason)
    : LocalizedError("The file \"" + path.filename().string() + "\" couldn't be opened: " + reason + ".") {}

std::string readKeyFile(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw KeyFileReadError(path, errno ? std::strerror(errno) : "it cannot be read");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad())
    throw KeyFileReadError(path, errno ? std::strerror(errno) : "it cannot be read");
  if (std::filesystem::is_directory(path))
    throw KeyFileReadError(path, std::strerror(EISDIR));
  return bytes.str();
}

}  // namespace vouchctl
