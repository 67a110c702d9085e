/*
 * Runs a child program and collects its two output streams in memory. The parent keeps the read
 * ends of two pipes, polls them together and appends what arrives to the matching string. Only
 * when neither is polled any more does it reap the child, so the exit status is read last. Pipes
 * and spawn actions are released by their destructors, also when an exception is thrown.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vouchctl::platform {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
  }
  void closeEnd(int i) {
    if (fds[i] >= 0)
      ::close(fds[i]);
    fds[i] = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& arguments) {
  Pipe out, err;
  // O_CLOEXEC keeps the pipe descriptors themselves out of the child; the copies made by dup2 do
  // not inherit the flag.
  if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "Could not create pipes for " + executable);

  SpawnActions spawnActions;
  posix_spawn_file_actions_adddup2(&spawnActions.actions, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawnActions.actions, err.fds[1], STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int status = posix_spawn(&pid, executable.c_str(), &spawnActions.actions, nullptr, argv.data(), environ);
  if (status != 0)
    throw std::system_error(status, std::generic_category(), "Could not start " + executable);
  // The parent must drop its own write ends, or read would never return 0 and the loop would not
  // end.
  out.closeEnd(1);
  err.closeEnd(1);

  ProcessResult result;
  pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.standardOutput, &result.standardError};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A negative descriptor marks a stream already at its end; poll skips it too.
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // at its end; the Pipe closes it
        --open;
      }
    }
  }

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "Could not wait for " + executable);
  }
  // A child ended by signal 9 gives 128 + 9 = 137.
  if (WIFEXITED(wstatus))
    result.exitStatus = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.exitStatus = 128 + WTERMSIG(wstatus);
  return result;
}

}  // namespace vouchctl::platform
