// What a user is told when the private-key file of an API key cannot be read:
// real files for what a file can be, injected faults for what root or a full
// disk would hide.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "credentials/key_file.h"
#include "credentials_test_support.h"
#include "unit/support/fake_file_manager.h"

using namespace vouchctl;
using vouchctl::testing::FaultyFileManager;
using vouchctl::testing::TempDir;

namespace {

std::string failure(const std::filesystem::path& path) {
  try {
    readKeyFile(path);
  } catch (const KeyFileReadError& error) {
    return error.description();
  }
  return "<read>";
}

}  // namespace

TEST(KeyFile, ReadsAndFaults) {
  TempDir dir;
  auto key = dir / "key.p8";
  vouchctl::testing::writeFile(key, "KEY BYTES");
  EXPECT_EQ(readKeyFile(key), "KEY BYTES");
  EXPECT_EQ(failure(dir / "gone.p8"), "The file \"gone.p8\" couldn't be opened: No such file or directory.");
  EXPECT_EQ(failure(dir.path()), "The file \"" + dir.path().filename().string() +
                                     "\" couldn't be opened: " + dir.path().string() + " is not a regular file.");
  vouchctl::testing::writeFile(dir / "big.p8", std::string(16385, 'k'));
  EXPECT_EQ(failure(dir / "big.p8"),
            "The file \"big.p8\" couldn't be opened: it is larger than 16384 bytes, too large for a private key.");

  struct Case {
    const char* name;
    std::function<void(FaultyFileManager&)> fault;
    std::string description;
  } cases[] = {
      {"permission denied", [](auto& files) { files.openError = EACCES; },
       "The file \"key.p8\" couldn't be opened: Permission denied."},
      {"read fails", [](auto& files) { files.readError = EIO; },
       "The file \"key.p8\" couldn't be opened: Input/output error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyFileManager files;
    c.fault(files);
    EXPECT_EQ(failure(key), c.description);
  }
}
