#pragma once

#include <string>
#include <vector>

#include "cli/args.h"

namespace vouchctl {

// The arguments with every --password value replaced by the private placeholder.
std::vector<std::string> redactedArguments(const std::vector<std::string>& arguments);

// Overwrites every --password value that `parsed` found in the process's own
// argument vector, which every user can read while the process runs. `argv`
// is main's; `parsed` is the parse of argv[1..].
void concealPasswordValues(char** argv, const platform::ParsedArgs& parsed);

}  // namespace vouchctl
