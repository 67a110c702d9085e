#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/file_io.h"

extern char** environ;

namespace vouchctl::platform {
namespace {

// The text std::system_error gave these: what failed, a colon and the reason.
ProcessError failure(const std::string& what, int code) {
  return ProcessError(what + ": " + std::strerror(code), code);
}

struct Pipe {
  FileDescriptor read, write;
  // Throws ProcessError.
  explicit Pipe(const std::string& executable) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw failure("Could not create pipes for " + executable, errno);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& arguments) {
  Pipe out(executable), err(executable);

  SpawnActions spawnActions;
  posix_spawn_file_actions_adddup2(&spawnActions.actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawnActions.actions, err.write.get(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int status = posix_spawn(&pid, executable.c_str(), &spawnActions.actions, nullptr, argv.data(), environ);
  if (status != 0)
    throw failure("Could not start " + executable, status);
  out.write.reset();
  err.write.reset();

  ProcessResult result;
  pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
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
      throw failure("Could not wait for " + executable, errno);
  }
  if (WIFEXITED(wstatus))
    result.exitStatus = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.exitStatus = signalStatusBase + WTERMSIG(wstatus);
  return result;
}

}  // namespace vouchctl::platform
