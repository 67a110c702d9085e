#include "output/standard_output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/file_io.h"

namespace vouchctl {

namespace {

// The errno of the first write to standard output that failed; 0 while none has.
std::atomic<int> firstFailure{0};

void keepFailure(int code) noexcept {
  int none = 0;
  firstFailure.compare_exchange_strong(none, code);
}

// Writes all of `bytes`; the errno of a failure, or 0.
int failedWrite(std::string_view bytes) noexcept {
  if (platform::writeAll(STDOUT_FILENO, bytes))
    return 0;
  int code = errno != 0 ? errno : EIO;
  keepFailure(code);
  return code;
}

}  // namespace

StandardOutputError::StandardOutputError(int errorCode)
    : LocalizedError(std::string("Could not write to standard output: ") + std::strerror(errorCode) + "."),
      errorCode_(errorCode) {}

void writeStandardOutput(std::string_view bytes) {
  if (int code = failedWrite(bytes))
    throw StandardOutputError(code);
}

bool tryWriteStandardOutput(std::string_view bytes) noexcept { return failedWrite(bytes) == 0; }

void checkStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    keepFailure(errno != 0 ? errno : EIO);
  if (int code = firstFailure.load())
    throw StandardOutputError(code);
}

}  // namespace vouchctl
