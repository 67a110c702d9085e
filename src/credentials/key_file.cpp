#include "credentials/key_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/crypto.h"

namespace vouchctl {

KeyFileReadError::KeyFileReadError(const std::filesystem::path& path, const std::string& reason)
    : LocalizedError("The file \"" + path.filename().string() + "\" couldn't be opened: " + reason + ".") {}

std::string readKeyFile(const std::filesystem::path& path) {
  errno = 0;
  // Unbuffered, and read in chunks into one string: the key's text is left in no buffer of the stream's.
  std::ifstream in;
  in.rdbuf()->pubsetbuf(nullptr, 0);
  in.open(path, std::ios::binary);
  if (!in)
    throw KeyFileReadError(path, errno ? std::strerror(errno) : "it cannot be read");
  std::string bytes;
  bytes.reserve(4096);
  char chunk[512];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    auto count = static_cast<std::size_t>(in.gcount());
    if (bytes.size() + count > bytes.capacity()) {
      // Growing would leave a copy behind in the freed block.
      std::string larger;
      larger.reserve(2 * (bytes.size() + count));
      larger = bytes;
      platform::secureErase(bytes);
      bytes = std::move(larger);
    }
    bytes.append(chunk, count);
  }
  platform::secureErase(chunk, sizeof chunk);
  if (in.bad()) {
    platform::secureErase(bytes);
    throw KeyFileReadError(path, errno ? std::strerror(errno) : "it cannot be read");
  }
  if (std::filesystem::is_directory(path))
    throw KeyFileReadError(path, std::strerror(EISDIR));
  return bytes;
}

}  // namespace vouchctl
