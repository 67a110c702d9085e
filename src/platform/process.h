#pragma once
// Running a program with an argument vector (never through a shell), its
// standard output and standard error each collected from a pipe.

#include <string>
#include <system_error>
#include <vector>

namespace vouchctl::platform {

struct ProcessResult {
  int exitStatus = 0;  // the exit status, or 128 + the signal that ended it
  std::string standardOutput;
  std::string standardError;
};

// Starts `executable` with `arguments` (argv[1...]); standard input is
// inherited. Both pipes are drained while the child runs, so a chatty child
// never blocks. Returns once the child has exited and both pipes are at their
// end. Throws std::system_error when the pipes or the child cannot be made.
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace vouchctl::platform
