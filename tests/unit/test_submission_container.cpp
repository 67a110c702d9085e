// The MRDX trailer check of a disk image when its file fails under it: the
// file manager makes the faults that a real disk rarely shows on demand.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "credentials_test_support.h"
#include "submission/container.h"
#include "unit/support/fake_file_manager.h"

using namespace vouchctl;
using vouchctl::testing::FaultyFileManager;
using vouchctl::testing::TempDir;

TEST(Container, DiskImageTrailerUnderFileFaults) {
  TempDir dir;
  auto image = dir / "disk.dmg";
  std::string trailer("koly\x00\x00\x00\x04", 8);
  trailer.resize(512, '\0');
  vouchctl::testing::writeFile(image, std::string(1024, 'd') + trailer);
  auto container = Container::DiskImage::make(image);
  ASSERT_TRUE(container);
  auto& diskImage = dynamic_cast<Container::DiskImage&>(*container);
  EXPECT_TRUE(diskImage.checkMRDXTrailer());

  {
    FaultyFileManager files;
    files.endsAt = 1024 + 100;  // the trailer is cut short while it is read
    EXPECT_FALSE(diskImage.checkMRDXTrailer());
  }
  {
    FaultyFileManager files;
    files.readError = EIO;
    EXPECT_FALSE(diskImage.checkMRDXTrailer());
  }
  {
    FaultyFileManager files;
    files.openError = EACCES;
    try {
      diskImage.checkMRDXTrailer();
      ADD_FAILURE() << "no error";
    } catch (const platform::FileError& error) {
      EXPECT_EQ(error.errorCode, EACCES);
      EXPECT_EQ(error.path, image);
    }
  }
  EXPECT_TRUE(diskImage.checkMRDXTrailer());
}
