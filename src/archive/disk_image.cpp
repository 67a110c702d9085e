/*
 * Judges a path through a single descriptor: the file type, the size and the trailer bytes all
 * come from the same open file. The name is tested before the contents, and a failure to open,
 * stat or read gives false.
 */
#include "archive/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>

#include "sys/file_io.h"

namespace vouchctl::platform {
namespace {

// The MRDX trailer: the last 512 bytes, starting with its magic.
constexpr std::uint64_t trailerSize = 512;

// A short read counts as no magic, and so does a FileError, which keeps I/O trouble out of the
// caller's way.
bool readMagic(const FileDescriptor& file, char (&magic)[4], std::uint64_t offset, const std::filesystem::path& path) {
  try {
    return readAt(file, magic, sizeof magic, offset, path) == sizeof magic;
  } catch (const FileError&) {
    return false;
  }
}

}  // namespace

int DiskImages::initialize() { return 0; }

bool DiskImages::isPotentiallyDiskImage(const std::filesystem::path& path, int) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file)
    return false;
  struct stat st {};
  bool potential = false;
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::string extension = path.extension().string();
    for (auto& c : extension)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".dmg") {
      potential = true;
    } else if (st.st_size >= static_cast<off_t>(trailerSize)) {
      char magic[4];
      // The size test above keeps the subtraction from wrapping: a 512-byte file is read at offset
      // 0, one of 1000 bytes at 488.
      if (readMagic(file, magic, static_cast<std::uint64_t>(st.st_size) - trailerSize, path)) {
        potential = std::tolower(magic[0]) == 'k' && std::tolower(magic[1]) == 'o' && std::tolower(magic[2]) == 'l' &&
                    std::tolower(magic[3]) == 'y';
      }
    }
  }
  return potential;
}

}  // namespace vouchctl::platform
