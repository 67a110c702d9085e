#pragma once
// Small helpers shared by the credentials unit tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vouchctl::testing {

// A temporary directory removed with its contents at the end of the test.
class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vouchctl-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs a shell command line built by the test from fixed parts and temporary
// paths; returns its standard output and sets `status` to its exit status.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return output;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, n);
  int rc = pclose(pipe);
  if (status)
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

// The test support folder: the one CTest names, or the one the build found.
inline std::string supportDirectory() {
  const char* dir = std::getenv("VOUCHCTL_TEST_SUPPORT");
  return dir ? dir : VOUCHCTL_TEST_SUPPORT_DIR;
}

// The Python the build found, for the support scripts.
inline std::string python() { return VOUCHCTL_TEST_PYTHON; }

}  // namespace vouchctl::testing

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

namespace vouchctl::testing {

// Runs `body` in a child process whose controlling terminal is a new
// pseudo-terminal, answering each prompt that appears there (in order, by a
// text it contains) with its answer. Returns the child's exit status: the
// value `body` returned, or -1 when it crashed or threw.
inline int runWithTerminal(const std::function<int()>& body,
                           const std::vector<std::pair<std::string, std::string>>& answers,
                           std::string* transcript = nullptr) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0)
    return -2;
  if (pid == 0) {
    int status = -1;
    try {
      status = body();
    } catch (...) {
      status = 99;
    }
    std::fflush(nullptr);
    _exit(status);
  }
  std::string seen;
  std::size_t position = 0, next = 0;
  while (true) {
    struct pollfd fd {
      master, POLLIN, 0
    };
    int ready = poll(&fd, 1, 20000);
    if (ready <= 0)
      break;
    char buffer[1024];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0)
      break;
    seen.append(buffer, static_cast<std::size_t>(n));
    while (next < answers.size()) {
      std::size_t found = seen.find(answers[next].first, position);
      if (found == std::string::npos)
        break;
      position = found + answers[next].first.size();
      usleep(50000);
      std::string line = answers[next].second + "\n";
      if (write(master, line.data(), line.size()) < 0)
        break;
      ++next;
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  if (transcript)
    *transcript = seen;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process in a new session without a controlling
// terminal, with `input` (at most a pipe's buffer) as its standard input.
inline int runWithoutTerminal(const std::function<int()>& body, const std::string& input = "") {
  int pipeFds[2];
  if (pipe(pipeFds) != 0)
    return -2;
  bool written = write(pipeFds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(pipeFds[1]);
  if (!written) {
    close(pipeFds[0]);
    return -2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    return -2;
  }
  if (pid == 0) {
    setsid();
    dup2(pipeFds[0], STDIN_FILENO);
    close(pipeFds[0]);
    int status = -1;
    try {
      status = body();
    } catch (...) {
      status = 99;
    }
    std::fflush(nullptr);
    _exit(status);
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vouchctl::testing
