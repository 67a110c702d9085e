#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "credentials_test_support.h"
#include "platform/file_io.h"

using namespace vouchctl::platform;
using vouchctl::testing::readFile;
using vouchctl::testing::TempDir;
using vouchctl::testing::writeFile;

namespace {

// Counts hidden entries too, so a temporary file left next to the target is noticed whatever its
// name.
std::size_t entries(const TempDir& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
}

// Follows links and drops the file type, keeping the permission, set-id and sticky bits.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

}  // namespace

TEST(FileIO, AbandonedReplacementLeavesTheOldFileAndNothingElse) {
  TempDir dir;
  auto path = dir / "data";
  writeFile(path, "old");
  // Fails after some bytes are written, when a temporary file already exists. The callback's own
  // exception must reach the caller unchanged.
  auto halfWritten = [](int fd) {
    writeAllOrThrow(fd, "new, but not all of it", "test");
    throw std::runtime_error("the source went away");
  };
  EXPECT_THROW(replaceFileAtomically(path, halfWritten), std::runtime_error);
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(entries(dir), 1u);

  replaceFileAtomically(path, [](int fd) { writeAllOrThrow(fd, "new", "test"); });
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(entries(dir), 1u);
}

TEST(FileIO, ExistingModeIsKeptUnlessTheNewModeIsAskedFor) {
  TempDir dir;
  auto path = dir / "data";
  writeFile(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  replaceFileAtomically(path, [](int fd) { writeAllOrThrow(fd, "kept", "test"); });
  EXPECT_EQ(modeOf(path), 0640u);
  // Without useNewMode the 0640 of the old file would win over the 0600 passed here.
  replaceFileAtomically(
      path, [](int fd) { writeAllOrThrow(fd, "private", "test"); }, ReplacementMode::useNewMode, 0600);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readFile(path), "private");
}

TEST(FileIO, LinksAreFollowedAndStayLinks) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  writeFile(dir / "real" / "target", "old");
  // A relative target counts from the directory of the link, not from the working directory. The
  // second link is absolute, so both forms are followed in one chain.
  std::filesystem::create_symlink("real/target", dir / "first");
  std::filesystem::create_symlink(dir / "first", dir / "second");
  writeDestinationFile(dir / "second", "through two links");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "second"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "first"));
  EXPECT_EQ(readFile(dir / "real" / "target"), "through two links");
  // Compared with the canonical path because the temporary directory may itself be reached through
  // a link.
  EXPECT_EQ(replacementTarget(dir / "second"), std::filesystem::canonical(dir / "real" / "target"));

  // Each link names the other, so following them never ends. The write must fail with ELOOP and
  // leave the links as they are.
  std::filesystem::create_symlink("loop-b", dir / "loop-a");
  std::filesystem::create_symlink("loop-a", dir / "loop-b");
  try {
    writeDestinationFile(dir / "loop-a", "x");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ELOOP);
    EXPECT_NE(std::string(error.what()).find((dir / "loop-a").string()), std::string::npos);
  }
  EXPECT_EQ(std::filesystem::read_symlink(dir / "loop-a"), "loop-b");
}

TEST(FileIO, ThingsThatAreNotRegularFilesAreWrittenInPlaceOrRefused) {
  TempDir dir;
  // Renaming a new file over the device would turn it into a regular file, which the S_ISCHR check
  // would reveal.
  writeDestinationFile("/dev/null", "discarded");
  struct stat info {};
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));

  try {
    // This device opens normally but fails each write with ENOSPC, so the error has to come from
    // the writing step.
    writeDestinationFile("/dev/full", "no room");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOSPC);
  }
  ASSERT_EQ(::stat("/dev/full", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));

  std::filesystem::create_directory(dir / "folder");
  try {
    writeDestinationFile(dir / "folder", "x");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EISDIR);
  }
  // The callback does nothing, so the exception can only come from the target being a directory.
  EXPECT_THROW(replaceFileAtomically(dir / "folder", [](int) {}), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

TEST(FileIO, DescriptorOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    FileDescriptor reader(fds[0]);
    FileDescriptor moved(std::move(reader));
    // The moved-from owner holds -1 and closes nothing; otherwise the descriptor would be closed
    // twice.
    EXPECT_EQ(reader.get(), -1);
    EXPECT_EQ(moved.get(), fds[0]);
    FileDescriptor writer(fds[1]);
    // After release the caller has to close the descriptor. The successful close shows that
    // release had left it open.
    int raw = writer.release();
    EXPECT_EQ(writer.get(), -1);
    EXPECT_EQ(::close(raw), 0);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed with its owner
}
