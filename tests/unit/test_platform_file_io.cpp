#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/file_io.h"
#include "platform/temporary_directory.h"

namespace vouchctl::platform {
namespace {

class FileIOTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("file-io-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
    if (const char* old = std::getenv("TMPDIR"))
      oldTmp_ = old;
  }
  void TearDown() override {
    if (oldTmp_)
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
    return root_ / name;
  }

  std::filesystem::path root_;
  std::optional<std::string> oldTmp_;
};

TEST_F(FileIOTest, OnlyRegularFilesOpenAndAFifoNeverBlocks) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    FileError::Kind kind;
    std::string text;
  };
  for (const auto& c :
       {Case{root_ / "fifo", FileError::Kind::notRegularFile, " is not a regular file but a named pipe"},
        Case{root_, FileError::Kind::notRegularFile, " is not a regular file but a directory."},
        Case{"/dev/null", FileError::Kind::notRegularFile, " but a character device."},
        Case{root_ / "missing", FileError::Kind::system, "Could not open "}}) {
    try {
      openRegularFileForReading(c.path);
      ADD_FAILURE() << c.path << " opened";
    } catch (const FileError& error) {
      EXPECT_EQ(error.kind, c.kind) << c.path;
      EXPECT_NE(std::string(error.what()).find(c.path.string()), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
    }
  }
  auto file = openRegularFileForReading(write("regular", "bytes"));
  EXPECT_EQ(::fcntl(file.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(FileIOTest, WholeReadsAreCappedAndReadsAtAnOffsetStopAtTheEnd) {
  auto path = write("data", "0123456789");
  auto file = openRegularFileForReading(path);
  EXPECT_EQ(readWhole(file, 10, path), "0123456789");
  try {
    readWhole(file, 9, path);
    ADD_FAILURE() << "no cap";
  } catch (const FileError& error) {
    EXPECT_EQ(error.kind, FileError::Kind::tooLarge);
  }
  char buffer[8];
  EXPECT_EQ(readAt(file, buffer, sizeof buffer, 6, path), 4u);
  EXPECT_EQ(std::string(buffer, 4), "6789");
}

TEST_F(FileIOTest, ChangesAreSeenInTheIdentity) {
  auto path = write("data", "abc");
  auto file = openRegularFileForReading(path);
  auto before = identityOf(file, path);
  EXPECT_TRUE(identityOf(file, path).sameContents(before));
  ASSERT_EQ(::truncate(path.c_str(), 1), 0);
  EXPECT_FALSE(identityOf(file, path).sameContents(before));
  EXPECT_TRUE(identityOf(file, path).sameFile(before));
}

TEST_F(FileIOTest, TemporaryBaseMustBeAnAbsoluteDirectoryNobodyElseCanRenameIn) {
  write("blocker", "x");
  std::filesystem::create_directories(root_ / "open");
  ::chmod((root_ / "open").c_str(), 0777);
  std::filesystem::create_directories(root_ / "sticky");
  ::chmod((root_ / "sticky").c_str(), 01777);
  for (const auto& [tmp, why] : {std::pair<std::string, std::string>{"relative", "is not an absolute path"},
                                 {(root_ / "missing").string(), "does not exist"},
                                 {(root_ / "blocker").string(), "is not a directory"},
                                 {(root_ / "open").string(), "is writable by other users and not sticky"}}) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    try {
      openTemporaryBase();
      ADD_FAILURE() << tmp << " accepted";
    } catch (const FileError& error) {
      EXPECT_NE(std::string(error.what()).find(why), std::string::npos) << error.what();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "missing"));
  ::setenv("TMPDIR", (root_ / "sticky").c_str(), 1);
  EXPECT_EQ(openTemporaryBase().path, root_ / "sticky");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(openTemporaryBase().path, "/tmp");
}

TEST_F(FileIOTest, CopyKeepsHolesAndIsRemovedThroughTheDirectory) {
  ::setenv("TMPDIR", root_.c_str(), 1);
  auto sparse = root_ / "sparse";
  {
    FileDescriptor out(::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(::pwrite(out.get(), "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(out.get(), "tail", 4, 256 << 20), 4);
  }
  auto input = openRegularFileForReading(sparse);
  std::string name = TemporaryDirectory::randomName();
  TemporaryDirectory directory(openTemporaryBase(), name);
  struct stat st {};
  ASSERT_EQ(::stat(directory.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_THROW(TemporaryDirectory(openTemporaryBase(), name), FileError);  // never an existing one

  auto copy = directory.copyInto(input, sparse, "copy.bin");
  ASSERT_EQ(::fstat(copy.get(), &st), 0);
  EXPECT_EQ(st.st_size, (256 << 20) + 4);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  char bytes[4];
  EXPECT_EQ(readAt(copy, bytes, 4, 256 << 20, "copy"), 4u);
  EXPECT_EQ(std::string(bytes, 4), "tail");
  EXPECT_THROW(directory.copyInto(input, sparse, "copy.bin"), FileError);  // created exclusively

  // A directory renamed away is emptied through its descriptor; what took its name stays.
  std::filesystem::rename(directory.path(), root_ / "moved");
  std::filesystem::create_directory(directory.path());
  directory.remove();
  EXPECT_TRUE(std::filesystem::is_directory(directory.path()));
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "moved"));
}

}  // namespace
}  // namespace vouchctl::platform
