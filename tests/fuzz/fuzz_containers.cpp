// The file-kind tests on arbitrary files: the input, saved under each of the
// names that choose the order of the tests, is recognised as a zip archive, a
// flat package or a disk image, or as none of them, and the archive readers
// underneath open it or refuse it. Never a crash or a hang.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/disk_image.h"
#include "platform/xar_archive.h"
#include "platform/zip_archive.h"
#include "submission/container.h"

namespace {

std::filesystem::path directory;

void writeFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0)
      std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/fuzz-containers-XXXXXX";
  if (!::mkdtemp(name))
    std::abort();
  directory = name;
  std::atexit([] { std::filesystem::remove_all(directory); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vouchctl;
  const std::filesystem::path file = directory / "input";
  writeFile(file, data, size);
  platform::XarArchive::open(file);
  platform::ZipArchive::open(file, platform::ZipArchive::checkConsistency);
  platform::ZipArchive::open(file, platform::ZipArchive::none);
  platform::DiskImages::isPotentiallyDiskImage(file, platform::DiskImages::quickCheck);

  for (const char* name : {"input.zip", "input.pkg", "input.dmg", "input.bin"}) {
    const std::filesystem::path named = directory / name;
    std::filesystem::rename(file, named);
    try {
      auto container = Container::container(named, false);
      if (auto* image = dynamic_cast<Container::DiskImage*>(container.get()))
        image->checkMRDXTrailer();
    } catch (const std::system_error&) {
    }
    std::filesystem::rename(named, file);
  }
  return 0;
}
