#pragma once
// Running a program with an argument vector (never through a shell), its
// standard output and standard error each collected from a pipe.

#include <string>
#include <vector>

#include "util/error.h"

namespace vouchctl::platform {

// A program that could not be started or waited for; the text says which and why.
class ProcessError : public LocalizedError {
public:
  ProcessError(const std::string& text, int errorCode) : LocalizedError(text), errorCode(errorCode) {}
  int errorCode;  // errno
};

// A child ended by a signal has this plus the signal's number as its status, as shells report it.
inline constexpr int signalStatusBase = 128;

struct ProcessResult {
  int exitStatus = 0;  // the exit status, or signalStatusBase + the signal that ended it
  std::string standardOutput;
  std::string standardError;
};

// Starts `executable` with `arguments` (argv[1...]); standard input is
// inherited. Both pipes are drained while the child runs, so a chatty child
// never blocks. Returns once the child has exited and both pipes are at their
// end. Throws ProcessError when the pipes or the child cannot be made.
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace vouchctl::platform
