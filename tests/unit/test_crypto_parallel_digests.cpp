#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>

#include "crypto/crypto.h"
#include "crypto/parallel_digests.h"
#include "sys/file_io.h"

namespace vouchctl::platform {
namespace {

// A file that lives in memory only, holding `bytes`.
class MemoryFile {
public:
  explicit MemoryFile(const std::string& bytes) : fd_(::memfd_create("digests", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~MemoryFile() { ::close(fd_); }
  int fd() const { return fd_; }

private:
  int fd_;
};

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes)
    byte = static_cast<char>(generator());
  return bytes;
}

constexpr std::size_t block = 4096;
constexpr std::uint64_t part = 3 * block;

TEST(ParallelDigests, WholeAndPartsMatchDigestsOfTheSameBytesComputedOneByOne) {
  struct Case {
    std::size_t size;
    std::uint64_t partSize;
  };
  constexpr std::uint64_t odd = 3 * block + 100;  // parts end inside blocks
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {block - 1, part},
      {block, part},
      {block + 1, part},
      {part, part},           // one full part
      {2 * part, part},       // parts end with the file
      {2 * part + 17, part},  // a short last part
      {40 * block + 5, 0},    // more blocks than buffers in flight
      {40 * block + 5, block},
      {0, odd},               // an empty file: one empty part
      {odd - 1, odd},         // smaller than one part
      {odd, odd},             // exactly one part
      {5 * odd, odd},         // an exact multiple of the part size
      {5 * odd + 1, odd},     // one byte over: a last part of one byte
      {13 * odd + 777, odd},  // boundaries at many offsets in their blocks, more blocks than buffers
      {3 * block + 5, 1000},  // several boundaries inside one block
      {2 * block, 2 * block - 1},
  };
  for (const auto& c : cases) {
    std::string bytes = randomBytes(c.size, static_cast<unsigned>(c.size));
    MemoryFile file(bytes);
    ParallelDigests digests = digestFile(file.fd(), "memory", c.size, c.partSize, block);

    EXPECT_EQ(digests.whole.md5, md5(bytes)) << c.size;
    EXPECT_EQ(digests.whole.sha256, sha256(bytes)) << c.size;
    if (c.partSize == 0) {
      EXPECT_TRUE(digests.parts.empty());
      continue;
    }
    std::size_t expectedParts = c.size == 0 ? 1 : (c.size + c.partSize - 1) / c.partSize;
    ASSERT_EQ(digests.parts.size(), expectedParts) << c.size;
    for (std::size_t i = 0; i < expectedParts; ++i) {
      std::string slice = bytes.substr(i * c.partSize, c.partSize);
      EXPECT_EQ(digests.parts[i].md5, md5(slice)) << c.size << " part " << i;
      EXPECT_EQ(digests.parts[i].sha256, sha256(slice)) << c.size << " part " << i;
    }
  }
}

TEST(ParallelDigests, AFileShorterThanItsSizeFailsAndLeavesNoThreadBehind) {
  MemoryFile file(randomBytes(10 * block, 1));
  for (auto [size, partSize] : {std::pair{10 * block + 1, part}, std::pair{30 * block, std::uint64_t{0}}}) {
    try {
      digestFile(file.fd(), "memory", size, partSize, block);
      ADD_FAILURE() << "no error for " << size;
    } catch (const FileError& error) {
      EXPECT_EQ(error.kind, FileError::Kind::shortRead);
    }
  }
}

TEST(ParallelDigests, AReadErrorIsReported) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // pread on a pipe fails with ESPIPE
  EXPECT_THROW(digestFile(fds[0], "pipe", 10, 0, block), FileError);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Runs in a child: as a user whose process limit leaves room for one lane only, the digests end
// with the error of the thread that could not start (exit 0), not with std::terminate.
[[noreturn]] void digestWithRoomForOneLane(int fd) {
  // The limit counts the threads of the real user: the child itself and one lane fit.
  rlimit limit{2, 2};
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
    std::_Exit(2);
  try {
    digestFile(fd, "memory", 4 * block, 2 * block, block);
  } catch (const CryptoError& error) {
    std::fputs(error.what(), stderr);
    std::_Exit(0);
  }
  std::_Exit(3);
}

TEST(ParallelDigests, AThreadThatCannotStartIsReportedAndTheOthersAreJoined) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, to run the child as a user whose process limit it can set";
  MemoryFile file(randomBytes(4 * block, 2));
  EXPECT_EXIT(digestWithRoomForOneLane(file.fd()), ::testing::ExitedWithCode(0),
              "Could not start a thread to compute the digests");
}

TEST(ParallelDigests, ABlockSizeOfZeroIsRefused) {
  MemoryFile file("x");
  EXPECT_THROW(digestFile(file.fd(), "memory", 1, 0, 0), CryptoError);
}

}  // namespace
}  // namespace vouchctl::platform
