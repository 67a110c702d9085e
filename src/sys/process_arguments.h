#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vouchctl::platform {

// The process arguments as received, the program path first (valid UTF-8).
const std::vector<std::string>& processArguments();
void setProcessArguments(std::vector<std::string> arguments);

// Overwrites a word of the process's own argument vector (main's argv) from
// byte `offset` on, keeping its length, so that what the system shows every
// user of the command line (/proc/PID/cmdline, ps) no longer holds those bytes.
void concealArgument(char* argument, std::size_t offset);

}  // namespace vouchctl::platform
