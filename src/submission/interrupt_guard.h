#pragma once
// Ctrl-C and SIGTERM during submit: the temporary clone is removed and a
// multipart upload in progress is aborted before the process ends with
// 128 + the signal (130, 143).

#include <filesystem>

namespace vouchctl {

class InterruptGuard {
public:
  // Installs the handlers for SIGINT and SIGTERM; the destructor restores the
  // previous ones. Outside a Cooperative scope a signal removes the watched
  // clone at once and ends the process.
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The clone directory and the one file in it that a signal must remove.
  // Call before the directory is created.
  static void watchClone(const std::filesystem::path& directory, const std::filesystem::path& file);
  static void forgetClone();

  // While one exists, the first signal only marks the interruption, so that
  // the upload can stop and abort its partial upload; a second signal ends
  // the process at once.
  class Cooperative {
  public:
    Cooperative();
    ~Cooperative();
    Cooperative(const Cooperative&) = delete;
    Cooperative& operator=(const Cooperative&) = delete;
  };

  // The signal received so far, 0 when none.
  static int receivedSignal();
  // 128 + the received signal.
  static int exitStatus();
};

}  // namespace vouchctl
