#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "credentials_test_support.h"
#include "sys/file_io.h"
#include "sys/temporary_directory.h"
#include "unit/support/scoped_environment_variable.h"

namespace vouchctl::platform {
namespace {

class FileIOTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("file-io-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
    return root_ / name;
  }

  std::filesystem::path root_;
  vouchctl::testing::ScopedEnvironmentVariable tmpdir_{"TMPDIR"};  // the tests set their own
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

  readExactlyAt(file.get(), buffer, 4, 6, path);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  try {
    readExactlyAt(file.get(), buffer, 5, 6, path);
    ADD_FAILURE() << "no short read";
  } catch (const FileError& error) {
    EXPECT_EQ(error.kind, FileError::Kind::shortRead);
    EXPECT_EQ(error.what(), path.string() + " ends at byte 10, before byte 11.");
  }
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

using namespace vouchctl::platform;
using vouchctl::testing::readFile;
using vouchctl::testing::TempDir;
using vouchctl::testing::writeFile;

namespace {

std::size_t entries(const TempDir& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
}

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
  replaceFileAtomically(
      path, [](int fd) { writeAllOrThrow(fd, "private", "test"); }, ReplacementMode::useNewMode, 0600);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readFile(path), "private");
}

TEST(FileIO, LinksAreFollowedAndStayLinks) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  writeFile(dir / "real" / "target", "old");
  std::filesystem::create_symlink("real/target", dir / "first");
  std::filesystem::create_symlink(dir / "first", dir / "second");
  writeDestinationFile(dir / "second", "through two links");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "second"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "first"));
  EXPECT_EQ(readFile(dir / "real" / "target"), "through two links");
  EXPECT_EQ(replacementTarget(dir / "second"), std::filesystem::canonical(dir / "real" / "target"));

  std::filesystem::create_symlink("loop-b", dir / "loop-a");
  std::filesystem::create_symlink("loop-a", dir / "loop-b");
  try {
    writeDestinationFile(dir / "loop-a", "x");
    ADD_FAILURE() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(error.errorCode, ELOOP);
    EXPECT_EQ(error.path, dir / "loop-a");
    EXPECT_NE(std::string(error.what()).find((dir / "loop-a").string()), std::string::npos);
  }
  EXPECT_EQ(std::filesystem::read_symlink(dir / "loop-a"), "loop-b");
}

// Another user's link in a shared sticky directory is not followed, unless that user owns the directory.
TEST(FileIO, LinksOfOtherUsersInStickyWorldWritableDirectoriesAreNotFollowed) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can give a link to another user";
  constexpr uid_t nobody = 65534;
  const uid_t me = ::geteuid();
  struct Case {
    mode_t mode;
    uid_t directoryOwner;
    uid_t linkOwner;
    bool followed;
  };
  for (const auto& c : {Case{01777, me, nobody, false}, Case{01777, nobody, nobody, true}, Case{01777, me, me, true},
                        Case{00777, me, nobody, true}, Case{01775, me, nobody, true}}) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << std::dec << " dir " << c.directoryOwner << " link "
                                      << c.linkOwner);
    TempDir dir;
    auto shared = dir / "shared";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), c.directoryOwner, c.directoryOwner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    auto secret = dir / "secret";
    writeFile(secret, "root only");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    auto link = shared / "out.json";
    std::filesystem::create_symlink(secret, link);
    ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
    // A link of the user's own to the other one: the rule holds at every link on the way.
    auto mine = dir / "mine";
    std::filesystem::create_symlink(link, mine);

    for (const auto& named : {link, mine}) {
      if (c.followed) {
        EXPECT_EQ(replacementTarget(named), std::filesystem::canonical(secret));
        writeDestinationFile(named, "written");
        EXPECT_EQ(readFile(secret), "written");
        continue;
      }
      for (auto write : std::initializer_list<std::function<void()>>{[&] { writeDestinationFile(named, "stolen"); },
                                                                     [&] { (void)replacementTarget(named); }}) {
        try {
          write();
          ADD_FAILURE() << named << " was followed";
        } catch (const FileError& error) {
          EXPECT_EQ(error.errorCode, EACCES);
          EXPECT_EQ(error.path, named);
          std::string expected = named == link ? link.string() +
                                                     ": a symbolic link that another user owns in the sticky, "
                                                     "world-writable directory " +
                                                     shared.string() + " is not followed"
                                               : mine.string() + ": the symbolic link " + link.string() +
                                                     ", which another user owns in the sticky, world-writable "
                                                     "directory " +
                                                     shared.string() + ", is not followed";
          EXPECT_EQ(error.what(), expected);
        }
      }
      EXPECT_EQ(readFile(secret), "root only");
      EXPECT_EQ(std::filesystem::read_symlink(link), secret);
    }
    // Whatever the link leads to: a device is not written through it either.
    std::filesystem::remove(link);
    std::filesystem::create_symlink("/dev/null", link);
    ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
    if (c.followed)
      EXPECT_NO_THROW(writeDestinationFile(link, "discarded"));
    else
      EXPECT_THROW(writeDestinationFile(link, "discarded"), FileError);
    EXPECT_EQ(entries(dir), 3u);
  }
}

TEST(FileIO, ThingsThatAreNotRegularFilesAreWrittenInPlaceOrRefused) {
  TempDir dir;
  writeDestinationFile("/dev/null", "discarded");
  struct stat info {};
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));

  try {
    writeDestinationFile("/dev/full", "no room");
    ADD_FAILURE() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(error.errorCode, ENOSPC);
    EXPECT_STREQ(error.what(), "/dev/full: No space left on device");
  }
  ASSERT_EQ(::stat("/dev/full", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));

  std::filesystem::create_directory(dir / "folder");
  try {
    writeDestinationFile(dir / "folder", "x");
    ADD_FAILURE() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(error.errorCode, EISDIR);
  }
  EXPECT_THROW(replaceFileAtomically(dir / "folder", [](int) {}), FileError);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

TEST(FileIO, DescriptorOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    FileDescriptor reader(fds[0]);
    FileDescriptor moved(std::move(reader));
    EXPECT_EQ(reader.get(), -1);
    EXPECT_EQ(moved.get(), fds[0]);
    FileDescriptor writer(fds[1]);
    int raw = writer.release();
    EXPECT_EQ(writer.get(), -1);
    EXPECT_EQ(::close(raw), 0);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed with its owner
}
