#pragma once
// The S3 double of tests/support (a relay with a bucket of its own in front of the run's Ceph object
// gateway, which checks signatures and digests), started by a test on a free loopback port.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace test_support {

// The temporary keys the double issued and the bucket they may use.
struct S3DoubleAccount {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
  std::string bucket;
};

class S3DoubleProcess {
public:
  // Starts the double on the run's gateway; false when it cannot (no gateway running).
  bool start(const std::filesystem::path& directory) {
    const char* support = std::getenv("VOUCHCTL_TEST_SUPPORT");
    std::string script = std::string(support ? support : VOUCHCTL_TEST_SUPPORT_DIR) + "/s3_double.py";
    std::string credentials = (directory / "credentials.json").string();
    int fds[2];
    if (::pipe(fds) != 0)
      return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string interpreter = VOUCHCTL_TEST_PYTHON;
    std::vector<std::string> args = {interpreter,          script,      "--port",         "0",
                                     "--credentials-file", credentials, "--gateway-file", VOUCHCTL_TEST_GATEWAY_FILE};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = posix_spawn(&pid_, interpreter.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (status != 0) {
      ::close(fds[0]);
      return false;
    }
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
      endpoint_.push_back(c);
    ::close(fds[0]);
    std::ifstream in(credentials);
    if (endpoint_.empty() || !in)
      return false;
    auto json = nlohmann::json::parse(in);
    account_.accessKeyId = json["awsAccessKeyId"];
    account_.secretAccessKey = json["awsSecretAccessKey"];
    account_.sessionToken = json["awsSessionToken"];
    account_.bucket = json["bucket"];
    return true;
  }
  ~S3DoubleProcess() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  const std::string& endpoint() const { return endpoint_; }
  const S3DoubleAccount& account() const { return account_; }

private:
  pid_t pid_ = -1;
  std::string endpoint_;
  S3DoubleAccount account_;
};

// A suite that runs against one S3 double, started before its first test; every test skips when
// the double could not be started. `file()` writes a file of `size` bytes that depend on the size.
class S3DoubleTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    directory_ = std::filesystem::temp_directory_path() / ("s3-double-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    double_ = new S3DoubleProcess();
    if (!double_->start(directory_))
      return;
    ::setenv("VOUCHCTL_S3_ENDPOINT_URL", double_->endpoint().c_str(), 1);
    started_ = true;
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
    started_ = false;
    ::unsetenv("VOUCHCTL_S3_ENDPOINT_URL");
    std::filesystem::remove_all(directory_);
  }
  void SetUp() override {
    if (!started_)
      GTEST_SKIP() << "the S3 double could not be started: the gateway of the run is not running";
  }
  std::filesystem::path file(const std::string& name, std::size_t size) {
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (auto& b : bytes)
      b = static_cast<char>(random());
    auto path = directory_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static inline std::filesystem::path directory_;
  static inline S3DoubleProcess* double_ = nullptr;
  static inline bool started_ = false;
};

}  // namespace test_support
