#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "crypto/crypto.h"
#include "submission/file_digests.h"
#include "sys/file_io.h"
#include "sys/process.h"

namespace vouchctl {
namespace {

class FileDigestsTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("digests-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(FileDigestsTest, PublishedDigests) {
  struct Case {
    std::string content, md5, md5Base64, sha256;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e",
       "1B2M2Y8AsgTpgAmY7PhCfg==", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "kAFQmDzST7DWlj99KOF/cg==", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    FileDigests digests(write("file", c.content));
    EXPECT_EQ(digests.md5, c.md5);
    EXPECT_EQ(digests.md5Base64, c.md5Base64);
    EXPECT_EQ(digests.sha256, c.sha256);
  }
}

TEST_F(FileDigestsTest, FileLargerThanTheBufferMatchesMd5sumAndSha256sum) {
  std::mt19937 random(7);
  std::string bytes(3 * 1048576 + 4099, '\0');
  for (auto& b : bytes)
    b = static_cast<char>(random());
  auto path = write("large.bin", bytes);
  FileDigests digests(path);
  auto md5sum = platform::runProcess("/usr/bin/md5sum", {path.string()});
  auto sha256sum = platform::runProcess("/usr/bin/sha256sum", {path.string()});
  ASSERT_EQ(md5sum.exitStatus, 0);
  ASSERT_EQ(sha256sum.exitStatus, 0);
  EXPECT_EQ(digests.md5, md5sum.standardOutput.substr(0, 32));
  EXPECT_EQ(digests.sha256, sha256sum.standardOutput.substr(0, 64));
  EXPECT_EQ(digests.md5Base64.size(), 24u);
}

// The part size of an upload is rarely a whole number of the 1 MiB blocks the file is read in.
TEST_F(FileDigestsTest, PartDigestsMatchDigestsOfEachSliceComputedDirectly) {
  constexpr std::uint64_t part = 1048576 + 1048576 / 2 + 7;
  std::mt19937 random(11);
  for (std::uint64_t size : {std::uint64_t{0}, part - 1, part, 3 * part, 3 * part + 1}) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (auto& b : bytes)
      b = static_cast<char>(random());
    platform::FileDescriptor file = platform::openRegularFileForReading(write("parts.bin", bytes));
    FileDigests digests(file, dir_ / "parts.bin", part);

    EXPECT_EQ(digests.md5, platform::hexEncode(platform::md5(bytes))) << size;
    EXPECT_EQ(digests.sha256, platform::hexEncode(platform::sha256(bytes))) << size;
    EXPECT_EQ(digests.partSize, part);
    std::size_t count = size == 0 ? 1 : static_cast<std::size_t>((size + part - 1) / part);
    ASSERT_EQ(digests.partDigests.size(), count) << size;
    for (std::size_t i = 0; i < count; ++i) {
      std::string slice = bytes.substr(i * part, part);
      EXPECT_EQ(digests.partDigests[i].md5, platform::md5(slice)) << size << " part " << i;
      EXPECT_EQ(digests.partDigests[i].sha256, platform::sha256(slice)) << size << " part " << i;
    }
  }
}

TEST_F(FileDigestsTest, MissingFileFailsWithoutDigests) { EXPECT_THROW(FileDigests(dir_ / "missing"), StreamError); }

// Opened as a regular file only: a directory or a FIFO gives no stream, and the FIFO is never waited on.
TEST_F(FileDigestsTest, WhatIsNotARegularFileGivesNoStream) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const auto& path : {dir_, dir_ / "fifo"})
    EXPECT_THROW(FileDigests{path}, StreamError) << path;
}

TEST(StreamErrorTest, IsShownByItsCaseName) {
  StreamError error("/tmp/my file.zip");
  EXPECT_FALSE(error.hasLocalizedTexts());
  EXPECT_EQ(error.description(), "CouldNotCreateStreamError(url: file:///tmp/my%20file.zip)");
}

}  // namespace
}  // namespace vouchctl
