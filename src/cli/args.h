#pragma once
// The argument parser: commands with options, flags and positional arguments,
// help and usage text, usage errors and shell completion scripts.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace vouchctl::platform {

enum class ArgKind {
  counted,         // every occurrence adds one
  flag,            // --name sets true
  invertibleFlag,  // --name sets true, --no-name false; the last one wins
  option,          // takes one value; the last one given counts
  positional,      // one word in order
};

enum class Completion { none, file };

struct ArgSpec {
  std::string id;         // the long name without dashes, or the positional's value name
  std::string shortName;  // "v" for -v, empty when none
  ArgKind kind = ArgKind::option;
  std::string help;
  std::string discussion;  // extra help text shown under the option
  std::string valueName;   // "<duration>"; derived from id when empty
  bool required = false;   // positional arguments only
  bool defaultOn = false;  // flags: shown in help as the default
  Completion completion = Completion::none;
  std::vector<std::string> choices;  // the values a shell completes; none when empty
  std::string manual;                // more text for the manual page, after the help
};

struct CommandSpec {
  std::string name;
  std::string abstract;
  std::string discussion;
  std::vector<ArgSpec> args;
};

// Where an option's value stands among the arguments given to parse: the
// word's index and the value's first byte in it (after "--name=").
struct ValueLocation {
  std::size_t word = 0;
  std::size_t offset = 0;
};

// What the command line held for one command.
struct ParsedArgs {
  std::string command;
  std::map<std::string, std::vector<std::string>> values;            // option and positional values, in order
  std::map<std::string, std::vector<ValueLocation>> valueLocations;  // of option values, in order
  std::map<std::string, int> counts;                                 // occurrences of counted flags and flags
  std::map<std::string, bool> flags;                                 // last setting of (invertible) flags

  std::optional<std::string> last(const std::string& id) const;
  int count(const std::string& id) const;
  bool flag(const std::string& id, bool defaultValue) const;
};

// Not a command to run: help, version or a completion script asked for, or a usage error.
struct ArgumentExit : Error {
  enum class Kind { help, version, completionScript, usage };
  ArgumentExit(Kind kind, std::string command, std::string message, std::optional<std::string> optionHelp)
      : kind(kind), command(std::move(command)), message(std::move(message)), optionHelp(std::move(optionHelp)) {}
  // A usage error's message; for the others what was asked for.
  std::string description() const override;

  Kind kind;
  std::string command;  // the subcommand concerned; empty for the root
  std::string message;  // usage errors: the parser's message; completion scripts: the shell
  std::optional<std::string> optionHelp;
};

class ArgumentParser {
public:
  ArgumentParser(std::string rootName, std::string rootAbstract, std::string version,
                 std::vector<CommandSpec> commands);

  // Parses the arguments (without the program path); throws ArgumentExit.
  ParsedArgs parse(const std::vector<std::string>& arguments) const;

  // The help of a command (the root for an empty name or an unknown one), wrapped to `width` columns.
  std::string helpText(const std::string& command, std::size_t width = 80) const;
  // "Usage: ..." and the "See '... --help'" line.
  std::string usageText(const std::string& command) const;
  // A usage error about one option of a command.
  ArgumentExit optionError(const std::string& command, const std::string& id, const std::string& message) const;
  // The script for one of completionShells(); empty for any other shell.
  std::string completionScript(const std::string& shell) const;
  static const std::vector<std::string>& completionShells();
  // "vouchctl submit [<options>] <file-path>".
  std::string synopsis(const CommandSpec& command) const;

  const std::string& version() const { return version_; }
  const std::string& rootName() const { return rootName_; }
  const std::string& rootAbstract() const { return rootAbstract_; }
  // The options of the root command itself: --version, --generate-completion-script, --help.
  const std::vector<ArgSpec>& rootArgs() const { return rootArgs_; }
  const std::vector<CommandSpec>& commands() const { return commands_; }

private:
  const CommandSpec* find(const std::string& name) const;
  std::string unknownSubcommand(const std::string& word) const;
  // The words after the subcommand as CLI11 is to see them: a flag joined to a value is a usage error,
  // and an option joined to an empty value keeps that empty value. Records where each option's value stands.
  std::vector<std::string> normalizedWords(const CommandSpec& command, const std::vector<std::string>& arguments,
                                           std::map<std::string, std::vector<ValueLocation>>& locations) const;
  [[noreturn]] void throwCompletionScript(const std::vector<std::string>& arguments) const;
  // The subcommand the arguments run. Throws ArgumentExit for the root's own options, "help", an unknown
  // first word, and -h or --help anywhere before "--".
  const CommandSpec& subcommandOf(const std::vector<std::string>& arguments) const;

  std::string rootName_;
  std::string rootAbstract_;
  std::string version_;
  std::vector<CommandSpec> commands_;
  std::vector<ArgSpec> rootArgs_;
};

// "-k, --key <key>", "--progress/--no-progress", "<file-path>": the name help shows.
std::string displayName(const ArgSpec& arg);
// "<key>": the value name, derived from the long name when none is given.
std::string valueName(const ArgSpec& arg);

}  // namespace vouchctl::platform
