/*
 * Guesses from the name or from four bytes near the end whether a path may be a disk image; a path
 * that cannot be opened counts as none.
 */
#include "platform/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace vouchctl::platform {

int DiskImages::initialize() { return 0; }

bool DiskImages::isPotentiallyDiskImage(const std::filesystem::path& path, int) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st {};
  bool potential = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string extension = path.extension().string();
    for (auto& c : extension)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The name alone decides here, so even an empty ".dmg" file passes.
    if (extension == ".dmg") {
      potential = true;
    } else if (st.st_size >= 512) {
      // The size check keeps the offset from going negative; a 2048-byte file is read at 1536.
      char magic[4];
      if (::pread(fd, magic, sizeof magic, st.st_size - 512) == sizeof magic) {
        potential = std::tolower(magic[0]) == 'k' && std::tolower(magic[1]) == 'o' && std::tolower(magic[2]) == 'l' &&
                    std::tolower(magic[3]) == 'y';
      }
    }
  }
  ::close(fd);
  return potential;
}

}  // namespace vouchctl::platform
