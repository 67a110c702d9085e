#include "submission/interrupt_guard.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "uploader/upload_progress_displayer.h"
#include "util/exit_status.h"

namespace vouchctl {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction previous[kSignalCount];

// The handler may only read these: fixed buffers, lock-free atomics and the
// guard's own duplicates of the descriptors, which stay open while it may use
// them. A name is never resolved from the root or the working directory
// again: another user who may rename a directory on the way could have put a
// link there that leads to the user's own files.
enum CloneState : int { idle, watched, removing };
std::atomic<int> cloneState{idle};
std::atomic<int> baseDescriptor{-1};
std::atomic<int> directoryDescriptor{-1};
char directoryName[NAME_MAX + 1];
char fileName[NAME_MAX + 1];
std::atomic<int> cooperativeDepth{0};
std::atomic<int> received{0};

static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: unlinkat, fstat and fstatat on descriptors held open.
void removeClone() {
  int base = baseDescriptor.load();
  int directory = directoryDescriptor.load();
  if (directory < 0) {
    // Made but not yet opened: only an empty directory goes.
    ::unlinkat(base, directoryName, AT_REMOVEDIR);
    return;
  }
  ::unlinkat(directory, fileName, 0);
  struct stat opened {};
  struct stat named {};
  if (::fstat(directory, &opened) == 0 && ::fstatat(base, directoryName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
    ::unlinkat(base, directoryName, AT_REMOVEDIR);
}

void onSignal(int signalNumber) {
  int expected = 0;
  bool first = received.compare_exchange_strong(expected, signalNumber);
  if (first && cooperativeDepth.load() > 0)
    return;
  int state = watched;
  bool removes = cloneState.compare_exchange_strong(state, removing);
  if (!removes && state == removing) {
    // The handler on another thread removes the clone and ends the process.
    for (;;)
      ::pause();
  }
  // The progress line is ended first, so that the note stands on a line of its own.
  if (UploadProgressDisplayer::lineOpen.load())
    (void)!::write(STDOUT_FILENO, "\n", 1);
  static const char removed[] = "Interrupted: removed the temporary copy of the file.\n";
  static const char nothing[] = "Interrupted: nothing was left to clean up.\n";
  if (removes) {
    removeClone();
    (void)!::write(STDERR_FILENO, removed, sizeof removed - 1);
  } else {
    (void)!::write(STDERR_FILENO, nothing, sizeof nothing - 1);
  }
  ::_exit(ExitStatus::afterSignal(first ? signalNumber : expected));
}

bool copyName(char* target, const std::string& name) {
  if (name.size() > NAME_MAX || name.find('/') != std::string::npos)
    return false;
  std::memcpy(target, name.c_str(), name.size() + 1);
  return true;
}

void closeDescriptor(std::atomic<int>& descriptor) {
  int fd = descriptor.exchange(-1);
  if (fd >= 0)
    ::close(fd);
}

}  // namespace

InterruptGuard::InterruptGuard() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  // One handler at a time on a thread: a second signal never interrupts a removal.
  sigemptyset(&action.sa_mask);
  for (int signalNumber : kSignals)
    sigaddset(&action.sa_mask, signalNumber);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignalCount; ++i)
    ::sigaction(kSignals[i], &action, &previous[i]);
}

InterruptGuard::~InterruptGuard() {
  for (std::size_t i = 0; i < kSignalCount; ++i)
    ::sigaction(kSignals[i], &previous[i], nullptr);
  forgetClone();
}

void InterruptGuard::watchClone(const platform::FileDescriptor& base, const std::string& name) {
  forgetClone();
  if (!copyName(directoryName, name))
    return;
  int fd = ::fcntl(base.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0)
    return;
  baseDescriptor = fd;
  cloneState = watched;
}

void InterruptGuard::watchCloneFile(const platform::FileDescriptor& directory, const std::string& name) {
  if (cloneState.load() != watched || directoryDescriptor.load() >= 0 || !copyName(fileName, name))
    return;
  // The name is in place before the handler can see the descriptor that it belongs to.
  directoryDescriptor = ::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0);
}

void InterruptGuard::forgetClone() {
  int state = watched;
  if (!cloneState.compare_exchange_strong(state, idle) && state == removing) {
    // A handler on another thread is removing the clone and ends the process.
    for (;;)
      ::pause();
  }
  closeDescriptor(directoryDescriptor);
  closeDescriptor(baseDescriptor);
}

// A counter rather than a flag, so scopes may nest.
InterruptGuard::Cooperative::Cooperative() { ++cooperativeDepth; }

InterruptGuard::Cooperative::~Cooperative() { --cooperativeDepth; }

int InterruptGuard::receivedSignal() { return received.load(); }

int InterruptGuard::exitStatus() { return ExitStatus::afterSignal(received.load()); }

}  // namespace vouchctl
