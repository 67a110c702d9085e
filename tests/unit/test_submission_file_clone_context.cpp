#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "submission/file_clone_context.h"
#include "sys/file_manager.h"
#include "unit/support/scoped_environment_variable.h"
#include "util/error.h"
#include "util/exit_status.h"

namespace vouchctl {
namespace {

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileCloneContextTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("clone-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "tmp");
    input_ = root_ / "My App.zip";
    std::ofstream(input_, std::ios::binary) << "archive bytes";
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  FileCloneContext context() { return FileCloneContext{input_, std::nullopt, std::nullopt}; }
  bool tmpIsEmpty() const { return std::filesystem::is_empty(root_ / "tmp"); }

  std::filesystem::path root_, input_;
  vouchctl::testing::ScopedEnvironmentVariable tmpdir_{"TMPDIR"};
};

TEST_F(FileCloneContextTest, BodyWorksOnACopyWithTheInputsNameThatIsRemovedAfterwards) {
  auto clone = context();
  std::filesystem::path seen;
  withContext(clone, [&](FileCloneContext& c) {
    ASSERT_TRUE(c.clonedFileURL);
    ASSERT_TRUE(c.tempDir);
    seen = *c.clonedFileURL;
    EXPECT_EQ(seen, *c.tempDir / "My App.zip");
    EXPECT_EQ(contents(seen), "archive bytes");
    EXPECT_EQ(c.tempDir->parent_path(), root_ / "tmp");
  });
  EXPECT_FALSE(std::filesystem::exists(seen));
  EXPECT_TRUE(tmpIsEmpty());
  EXPECT_TRUE(std::filesystem::exists(input_));
}

TEST_F(FileCloneContextTest, BodysErrorReachesTheCallerUnchangedAfterTheRemoval) {
  auto clone = context();
  try {
    withContext(clone, [](FileCloneContext&) { throw ExitError(ExitStatus::timedOut, "late"); });
    FAIL() << "no error";
  } catch (const ExitError& exit) {
    EXPECT_EQ(exit.status(), ExitStatus::timedOut);
    EXPECT_EQ(exit.message(), "late");
  }
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(FileCloneContextTest, UnusableTemporaryDirectoriesFallBackToTheInput) {
  std::ofstream(root_ / "blocker") << "x";
  for (std::string tmp : {(root_ / "blocker" / "sub").string(), std::string("relative/dir")}) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto clone = context();
    bool ran = false;
    withContext(clone, [&](FileCloneContext& c) {
      ran = true;
      EXPECT_FALSE(c.clonedFileURL);
      EXPECT_FALSE(c.tempDir);
    });
    EXPECT_TRUE(ran);
  }
}

TEST_F(FileCloneContextTest, FailedCopyKeepsTheDirectoryForRemoval) {
  auto clone = FileCloneContext{root_ / "missing.zip", std::nullopt, std::nullopt};
  withContext(clone, [&](FileCloneContext& c) {
    EXPECT_FALSE(c.clonedFileURL);
    ASSERT_TRUE(c.tempDir);
    EXPECT_TRUE(std::filesystem::is_directory(*c.tempDir));
  });
  EXPECT_TRUE(tmpIsEmpty());
}

}  // namespace
}  // namespace vouchctl
