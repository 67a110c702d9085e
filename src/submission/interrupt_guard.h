#pragma once
// Ctrl-C, SIGTERM, a hang-up (SIGHUP: a closed terminal, a dropped ssh
// session) and SIGQUIT during submit: the temporary clone is removed and a
// multipart upload in progress is aborted before the process ends with
// 128 + the signal (130, 143, 129, 131).

#include <string>

#include "sys/file_io.h"

namespace vouchctl {

class InterruptGuard {
public:
  // Installs the handlers for SIGINT, SIGTERM, SIGHUP and SIGQUIT; the
  // destructor restores the previous ones. Outside a Cooperative scope a
  // signal removes the watched clone at once and ends the process.
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The clone a signal must remove, reached only through descriptors that the
  // guard keeps duplicates of, never through a path: `directoryName` in the
  // open directory `base`, watched before that directory is made, then the
  // file `fileName` in the open `directory`, watched before it is created.
  // Nothing is watched when a descriptor cannot be duplicated.
  static void watchClone(const platform::FileDescriptor& base, const std::string& directoryName);
  static void watchCloneFile(const platform::FileDescriptor& directory, const std::string& fileName);
  // Stops watching, once the clone is gone or was never made.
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
