#pragma once
// The options every subcommand starts with: the verbosity of the diagnostics.

#include <string>
#include <vector>

namespace vouchctl {

struct GlobalOptions {
  int verbose = 0;
  // Sets the log verbosity and logs the verbose preamble, naming the command
  // line as given (its secrets already replaced by the caller). Never fails.
  void validate(const std::vector<std::string>& redactedCommandLine);
};

}  // namespace vouchctl
