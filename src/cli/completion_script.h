#pragma once
// Shell completion scripts for bash, zsh and fish, written from the argument parser's command specs.

#include <string>
#include <vector>

#include "cli/args.h"

namespace vouchctl::platform {

// The program's name, its own options and its subcommands; the specs must outlive the source.
struct CompletionSource {
  const std::string& root;
  const std::vector<ArgSpec>& rootArgs;
  const std::vector<CommandSpec>& commands;

  std::vector<std::string> commandNames() const;
};

// A script to source in bash: a completion function registered with `complete -F`.
std::string bashCompletionScript(const CompletionSource& source);
// A script for zsh's fpath: a #compdef function over _arguments.
std::string zshCompletionScript(const CompletionSource& source);
// A script for fish: one `complete` line per subcommand and option.
std::string fishCompletionScript(const CompletionSource& source);

}  // namespace vouchctl::platform
