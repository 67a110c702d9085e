#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "credentials_test_support.h"
#include "sys/lock_file.h"

using namespace std::chrono_literals;
using vouchctl::platform::FileError;
using vouchctl::platform::LockFile;
using vouchctl::testing::TempDir;

TEST(LockFile, WaitsForTheHolderUntilItsPatienceRunsOut) {
  TempDir dir;
  auto path = dir / "writers.lock";
  int waits = 0;
  auto counted = [&] { ++waits; };
  {
    LockFile holder(path, 0ms, nullptr);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto started = std::chrono::steady_clock::now();
    try {
      LockFile second(path, 300ms, counted);
      ADD_FAILURE() << "locked while the holder holds it";
    } catch (const FileError& error) {
      EXPECT_EQ(error.errorCode, ETIMEDOUT);
      EXPECT_EQ(std::string(error.what()), "another process still holds the lock file " + path.string() +
                                               " after 300 ms (`fuser " + path.string() + "` shows which)");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(waits, 1);
  }
  // Released with its holder: taken at once, without a word.
  LockFile free(path, 0ms, counted);
  EXPECT_EQ(waits, 1);
}

TEST(LockFile, TakenAsSoonAsTheHolderLetsGo) {
  TempDir dir;
  auto path = dir / "writers.lock";
  std::optional<LockFile> holder(std::in_place, path, 0ms, nullptr);
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    holder.reset();
  });
  int waits = 0;
  EXPECT_NO_THROW(LockFile(path, 30s, [&] { ++waits; }));
  release.join();
  EXPECT_EQ(waits, 1);
}
