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

#include "fuzz_files.h"

#include "archive/disk_image.h"
#include "archive/xar_archive.h"
#include "archive/zip_archive.h"
#include "submission/container.h"
#include "sys/file_io.h"
#include "sys/process.h"

namespace {

std::filesystem::path directory;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  directory = fuzz::temporaryDirectory("fuzz-containers");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vouchctl;
  const std::filesystem::path file = directory / "input";
  fuzz::writeFile(file, data, size);
  platform::XarArchive::open(file);
  platform::ZipArchive::open(file, platform::ZipArchive::checkConsistency);
  platform::ZipArchive::open(file, platform::ZipArchive::none);
  platform::DiskImages::isPotentiallyDiskImage(file, platform::DiskImages::quickCheck);

  for (const char* name : {"input.zip", "input.pkg", "input.dmg", "input.bin"}) {
    const std::filesystem::path named = directory / name;
    std::filesystem::rename(file, named);
    try {
      auto container = Container::container(named, Container::Validation::performed);
      if (auto* image = dynamic_cast<Container::DiskImage*>(container.get()))
        image->checkMRDXTrailer();
    } catch (const platform::FileError&) {
    } catch (const platform::ProcessError&) {
    }
    std::filesystem::rename(named, file);
  }
  return 0;
}
