#include "submission/interrupt_guard.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "core/exit_status.h"
#include "uploader/upload_progress_displayer.h"

namespace vouchctl {
namespace {

// The handler may only read these: fixed buffers and lock-free atomics.
constexpr std::size_t pathCapacity = 4096;
char watchedDirectory[pathCapacity];
char watchedFile[pathCapacity];
std::atomic<bool> watching{false};
std::atomic<int> cooperativeDepth{0};
std::atomic<int> received{0};
struct sigaction previousInt, previousTerm;

void onSignal(int signalNumber) {
  int expected = 0;
  bool first = received.compare_exchange_strong(expected, signalNumber);
  if (first && cooperativeDepth.load() > 0)
    return;
  // The progress line is ended first, so that the note stands on a line of its own.
  if (UploadProgressDisplayer::lineOpen.load())
    (void)!::write(STDOUT_FILENO, "\n", 1);
  static const char removed[] = "Interrupted: removed the temporary copy of the file.\n";
  static const char nothing[] = "Interrupted: nothing was left to clean up.\n";
  if (watching.load()) {
    ::unlink(watchedFile);
    ::rmdir(watchedDirectory);
    (void)!::write(STDERR_FILENO, removed, sizeof removed - 1);
  } else {
    (void)!::write(STDERR_FILENO, nothing, sizeof nothing - 1);
  }
  ::_exit(ExitStatus::afterSignal(first ? signalNumber : expected));
}

void copyPath(char* target, const std::filesystem::path& path) {
  std::string text = path.string();
  std::size_t length = std::min(text.size(), pathCapacity - 1);
  std::memcpy(target, text.data(), length);
  target[length] = 0;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previousInt);
  ::sigaction(SIGTERM, &action, &previousTerm);
}

InterruptGuard::~InterruptGuard() {
  ::sigaction(SIGINT, &previousInt, nullptr);
  ::sigaction(SIGTERM, &previousTerm, nullptr);
}

void InterruptGuard::watchClone(const std::filesystem::path& directory, const std::filesystem::path& file) {
  watching = false;
  copyPath(watchedDirectory, directory);
  copyPath(watchedFile, file);
  watching = directory.string().size() < pathCapacity && file.string().size() < pathCapacity;
}

void InterruptGuard::forgetClone() { watching = false; }

InterruptGuard::Cooperative::Cooperative() { ++cooperativeDepth; }

InterruptGuard::Cooperative::~Cooperative() { --cooperativeDepth; }

int InterruptGuard::receivedSignal() { return received.load(); }

int InterruptGuard::exitStatus() { return ExitStatus::afterSignal(received.load()); }

}  // namespace vouchctl
