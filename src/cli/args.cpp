/*
 * Builds usage text, help, completion scripts and a CLI11 parse from one table of commands and
 * arguments. In parse, subcommandOf picks the command, normalizedWords rewrites the words and
 * notes where option values stood, runCLI11 fills the slots and parsedArgs collects them. Help,
 * version, completion scripts and usage errors leave as a thrown ArgumentExit, told apart by its
 * kind. Value locations refer to the caller's arguments as a word index and a character offset,
 * not to the rewritten words that CLI11 sees.
 */
#include "cli/args.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

#include "cli/completion_script.h"

namespace vouchctl::platform {

// The last occurrence wins: "--key a --key b" gives "b". An option given with an empty value
// returns an empty string, while one not given returns nothing.
std::optional<std::string> ParsedArgs::last(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty())
    return std::nullopt;
  return it->second.back();
}

// parsedArgs fills the counts for flags and counted arguments only, so the id of an option or a
// positional gives 0 here even when it was on the command line.
int ParsedArgs::count(const std::string& id) const {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

// ArgSpec::defaultOn is not consulted here; the caller has to pass a default that agrees with the
// one shown in the help.
bool ParsedArgs::flag(const std::string& id, bool defaultValue) const {
  auto it = flags.find(id);
  return it == flags.end() ? defaultValue : it->second;
}

std::string valueName(const ArgSpec& arg) { return arg.valueName.empty() ? "<" + arg.id + ">" : arg.valueName; }

// An option "key" with short name "k" shows as "-k, --key <key>", an invertible flag "wait" as
// "--wait/--no-wait", and a positional as its value name alone.
std::string displayName(const ArgSpec& arg) {
  if (arg.kind == ArgKind::positional)
    return valueName(arg);
  std::string text;
  if (!arg.shortName.empty())
    text += "-" + arg.shortName + ", ";
  text += "--" + arg.id;
  if (arg.kind == ArgKind::invertibleFlag)
    text += "/--no-" + arg.id;
  if (arg.kind == ArgKind::option)
    text += " " + valueName(arg);
  return text;
}

namespace {

constexpr const char* completionOption = "--generate-completion-script";

// "bash, zsh or fish".
std::string alternatives(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i)
    text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  return text;
}

// CLI11 splits this list at the commas and takes a leading "!" as a name that sets the flag to
// false, as in "-w,--wait,!--no-wait".
std::string cliNames(const ArgSpec& arg) {
  std::string names;
  if (!arg.shortName.empty())
    names += "-" + arg.shortName + ",";
  names += "--" + arg.id;
  if (arg.kind == ArgKind::invertibleFlag)
    names += ",!--no-" + arg.id;
  return names;
}

// The words of `text` filled into lines of at most `width` columns, each line
// after the first indented by `indent` spaces; a line break in the text
// starts a new line, and a word longer than a line stands alone.
std::string filled(const std::string& text, size_t firstColumn, size_t indent, size_t width) {
  std::string out;
  size_t column = firstColumn;
  size_t start = 0;
  bool lineHasWord = false;
  // The value size() + 1 marks the end, so a text ending in a line break gets one more pass with
  // an empty paragraph: for "ab\n" start goes from 0 to 3 to 4. An empty text makes one pass and
  // yields nothing.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string paragraph = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() + 1 : end + 1;
    // Leading spaces of a paragraph are part of its layout.
    size_t lead = paragraph.find_first_not_of(' ');
    std::string prefix = paragraph.substr(0, lead == std::string::npos ? paragraph.size() : lead);
    out += prefix;
    column += prefix.size();
    size_t at = prefix.size();
    while (at < paragraph.size()) {
      size_t wordEnd = paragraph.find(' ', at);
      if (wordEnd == std::string::npos)
        wordEnd = paragraph.size();
      std::string word = paragraph.substr(at, wordEnd - at);
      // Runs of spaces between words are skipped here and become one space or a line break; only
      // the leading spaces of a paragraph survive.
      at = paragraph.find_first_not_of(' ', wordEnd);
      if (at == std::string::npos)
        at = paragraph.size();
      if (word.empty())
        continue;
      // The 1 is the space before the word. At width 80 and column 75 a word of four characters
      // still fits (75 + 1 + 4 = 80), one of five moves down. Without lineHasWord, a word longer
      // than the line would put a break in front of itself on an empty line.
      if (lineHasWord && column + 1 + word.size() > width) {
        out += "\n" + std::string(indent, ' ');
        column = indent;
        lineHasWord = false;
      }
      if (lineHasWord) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
      lineHasWord = true;
    }
    if (start <= text.size()) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineHasWord = false;
    }
  }
  return out;
}

// One entry of an options or subcommands list: the label, then its help in
// a column of its own, wrapped to `width`.
std::string wrapped(const std::string& label, const std::string& text, size_t width) {
  std::string line = "  " + label;
  if (text.empty())
    return line + "\n";
  constexpr size_t column = 26;
  // On a very narrow terminal the help column keeps room for a few words.
  width = std::max(width, column + 20);
  // At least two spaces part label and help. A label of 22 characters fills the room exactly (2 +
  // 22 + 2 = 26); from 23 on the help starts on the next line, in the same column.
  if (line.size() + 2 > column)
    line += "\n" + std::string(column, ' ');
  else
    line += std::string(column - line.size(), ' ');
  return line + filled(text, column, column, width) + "\n";
}

}  // namespace

ArgumentParser::ArgumentParser(std::string rootName, std::string rootAbstract, std::string version,
                               std::vector<CommandSpec> commands)
    : rootName_(std::move(rootName)), rootAbstract_(std::move(rootAbstract)), version_(std::move(version)),
      commands_(std::move(commands)) {
  // These options apply before any subcommand. throwCompletionScript looks its entry up by id and
  // dereferences the result, so the entry must stay in this list; substr(2) drops the leading "--"
  // to turn the option name into an id.
  rootArgs_ = {
      {.id = "version", .kind = ArgKind::flag, .help = "Show the version."},
      {.id = std::string(completionOption).substr(2),
       .kind = ArgKind::option,
       .help = "Print a completion script for " + alternatives(completionShells()) + ".",
       .valueName = "<shell>",
       .choices = completionShells()},
      {.id = "help", .shortName = "h", .kind = ArgKind::flag, .help = "Show help information."},
  };
}

// The list is built on first use, so it is ready for the constructor even when a parser is created
// during static initialization.
const std::vector<std::string>& ArgumentParser::completionShells() {
  static const std::vector<std::string> shells{"bash", "zsh", "fish"};
  return shells;
}

// The pointer leads into commands_ and is valid as long as the parser. An empty name stands for
// the root and finds nothing, which makes usageText, helpText and optionError fall back to their
// root form.
const CommandSpec* ArgumentParser::find(const std::string& name) const {
  for (const auto& command : commands_)
    if (command.name == name)
      return &command;
  return nullptr;
}

// Options collapse into one "[<options>]" ahead of the positionals, which follow in table order
// with the optional ones in brackets: "tool submit [<options>] <path> [<name>]".
std::string ArgumentParser::synopsis(const CommandSpec& command) const {
  std::string text = rootName_ + " " + command.name;
  bool hasOptions = std::any_of(command.args.begin(), command.args.end(),
                                [](const ArgSpec& a) { return a.kind != ArgKind::positional; });
  if (hasOptions)
    text += " [<options>]";
  for (const auto& arg : command.args) {
    if (arg.kind != ArgKind::positional)
      continue;
    text += arg.required ? " " + valueName(arg) : " [" + valueName(arg) + "]";
  }
  return text;
}

std::string ArgumentParser::usageText(const std::string& commandName) const {
  const CommandSpec* command = find(commandName);
  if (!command)
    return "Usage: " + rootName_ + " <subcommand>\n  See '" + rootName_ + " --help' for more information.";
  return "Usage: " + synopsis(*command) + "\n  See '" + rootName_ + " " + command->name +
         " --help' for more information.";
}

std::string ArgumentParser::helpText(const std::string& commandName, size_t width) const {
  const CommandSpec* command = find(commandName);
  std::string text;
  if (!command) {
    text += filled("OVERVIEW: " + rootAbstract_, 0, 0, width) + "\n\n";
    text += "USAGE: " + rootName_ + " <subcommand>\n\n";
    text += "OPTIONS:\n";
    for (const auto& arg : rootArgs_)
      text += wrapped(displayName(arg), arg.help, width);
    text += "\nSUBCOMMANDS:\n";
    for (const auto& c : commands_)
      text += wrapped(c.name, c.abstract, width);
    text += "\n  See '" + rootName_ + " help <subcommand>' for detailed help.";
    return text;
  }
  text += filled("OVERVIEW: " + command->abstract, 0, 0, width) + "\n\n";
  if (!command->discussion.empty())
    text += filled(command->discussion, 0, 2, width) + "\n\n";
  // The indent of 7 is the length of "USAGE: ", so wrapped lines align under the synopsis.
  text += filled("USAGE: " + synopsis(*command), 0, 7, width) + "\n";
  bool anyPositional = false;
  for (const auto& arg : command->args)
    anyPositional |= arg.kind == ArgKind::positional;
  if (anyPositional) {
    text += "\nARGUMENTS:\n";
    for (const auto& arg : command->args)
      if (arg.kind == ArgKind::positional)
        text += wrapped(valueName(arg), arg.help, width);
  }
  text += "\nOPTIONS:\n";
  for (const auto& arg : command->args) {
    if (arg.kind == ArgKind::positional)
      continue;
    std::string help = arg.help;
    if (!arg.discussion.empty())
      help += "\n" + arg.discussion;
    // The default shown is the spelling that is in effect when the flag is absent, such as
    // "(default: --no-wait)" for defaultOn false.
    if (arg.kind == ArgKind::invertibleFlag)
      help += (help.empty() ? "" : " ") + std::string("(default: --") + (arg.defaultOn ? "" : "no-") + arg.id + ")";
    text += wrapped(displayName(arg), help, width);
  }
  // subcommandOf answers help requests before CLI11 runs, so this entry is written out here
  // instead of coming from the command's table.
  text += wrapped("-h, --help", "Show help information.", width);
  // Help ends without a trailing newline; the writer adds one.
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// What message holds depends on the kind: the shell's name for a completion script, the error text
// for a usage error, and nothing for help and version.
std::string ArgumentExit::description() const {
  switch (kind) {
  case Kind::help: return "help";
  case Kind::version: return "version";
  case Kind::completionScript: return "completion script for " + message;
  case Kind::usage: break;
  }
  return message;
}

// Returns the exit instead of throwing it, so the throw stands at the call. An empty or unknown
// command name searches the root options, and an id found in neither table leaves optionHelp
// unset.
ArgumentExit ArgumentParser::optionError(const std::string& commandName, const std::string& id,
                                         const std::string& message) const {
  ArgumentExit exit{ArgumentExit::Kind::usage, commandName, message, std::nullopt};
  const CommandSpec* command = find(commandName);
  for (const auto& arg : command ? command->args : rootArgs_)
    if (arg.id == id)
      exit.optionHelp = displayName(arg) + (arg.help.empty() ? "" : "  " + arg.help);
  return exit;
}

std::string ArgumentParser::unknownSubcommand(const std::string& word) const {
  std::string names;
  for (const auto& c : commands_)
    names += (names.empty() ? "" : ", ") + c.name;
  return "Unknown subcommand '" + word + "'. The subcommands are: " + names + ".";
}

namespace {

using ValueLocations = std::map<std::string, std::vector<ValueLocation>>;

// Takes the name without its dashes; "no-wait" finds the invertible flag "wait". Positionals are
// passed over, so "--path" does not match a positional with the id "path".
const ArgSpec* byLongName(const CommandSpec& command, const std::string& name) {
  for (const auto& arg : command.args) {
    if (arg.kind == ArgKind::positional)
      continue;
    if (name == arg.id || (arg.kind == ArgKind::invertibleFlag && name == "no-" + arg.id))
      return &arg;
  }
  return nullptr;
}

const ArgSpec* byShortName(const CommandSpec& command, char name) {
  for (const auto& arg : command.args)
    if (arg.kind != ArgKind::positional && arg.shortName.size() == 1 && arg.shortName[0] == name)
      return &arg;
  return nullptr;
}

// A cluster of short names ("-vv", "-kPATH", "-v -k PATH"): an option ends it and takes the rest of
// the word, or the next word when nothing is left. Returns the option whose value the next word is.
const ArgSpec* shortClusterOption(const CommandSpec& command, const std::string& word, size_t index,
                                  ValueLocations& locations) {
  // In "-vkPATH", with v a flag and k an option, the scan stops at k and records offset 3, where
  // the value starts. In "-vk" nothing is left, so k is returned and the next word becomes its
  // value.
  for (size_t at = 1; at < word.size(); ++at) {
    const ArgSpec* arg = byShortName(command, word[at]);
    // An unknown letter ends the scan without an error here; the word still goes to CLI11, which
    // does the reporting.
    if (!arg)
      break;
    if (arg->kind == ArgKind::option) {
      if (at + 1 == word.size())
        return arg;
      locations[arg->id].push_back({index, at + 1});
      break;
    }
  }
  return nullptr;
}

// "--name", "--name=value" or "--name=": adds the words CLI11 is to see, and returns the option whose
// value the next word is. A flag given a value is a usage error.
const ArgSpec* appendLongOption(const ArgumentParser& parser, const CommandSpec& command, const std::string& word,
                                size_t index, std::vector<std::string>& words, ValueLocations& locations) {
  // For "--key=abc" equals is 5, so the name is the 3 characters from offset 2 and the value
  // starts at offset 6.
  auto equals = word.find('=');
  const ArgSpec* arg =
      byLongName(command, word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2));
  if (arg && arg->kind != ArgKind::option && equals != std::string::npos)
    throw parser.optionError(command.name, arg->id, "'" + word.substr(0, equals) + "' does not take a value");
  bool takesValue = arg && arg->kind == ArgKind::option;
  if (takesValue && equals != std::string::npos)
    locations[arg->id].push_back({index, equals + 1});
  // Without an "=" the sum wraps from npos to 0, which cannot be the size of a word that starts
  // with "--", so the test fails as it should.
  if (takesValue && equals + 1 == word.size()) {
    // CLI11 reads "--name=" as "--name" and takes the next word; the value given is the empty text.
    words.push_back(word.substr(0, equals));
    words.emplace_back();
    return nullptr;
  }
  words.push_back(word);
  // A null result means that no value is pending: the word was a flag, an unknown name left for
  // CLI11 to refuse, or an option that carried its value.
  return takesValue && equals == std::string::npos ? arg : nullptr;
}

}  // namespace

std::vector<std::string> ArgumentParser::normalizedWords(const CommandSpec& command,
                                                         const std::vector<std::string>& arguments,
                                                         ValueLocations& locations) const {
  std::vector<std::string> words;
  const ArgSpec* valueOf = nullptr;  // the option whose value the next word is
  bool onlyPositionals = false;
  // Word 0 is the subcommand. Locations keep the index i into arguments, because the returned list
  // grows by one word for each "--name=" and its indexes shift.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    // A pending value is settled before the word's own form is looked at, so in "--key --" the
    // second word is the value and does not end the options.
    if (valueOf) {
      locations[valueOf->id].push_back({i, 0});
      valueOf = nullptr;
      words.push_back(word);
    } else if (onlyPositionals) {
      words.push_back(word);
    } else if (word == "--") {
      // The "--" is passed on because CLI11 needs it too; words after it are copied without a
      // search for options, even if they start with a dash.
      onlyPositionals = true;
      words.push_back(word);
    } else if (word.rfind("--", 0) == 0) {
      valueOf = appendLongOption(*this, command, word, i, words, locations);
    } else {
      // A lone "-" is an ordinary argument, not a cluster.
      if (word.size() > 1 && word[0] == '-')
        valueOf = shortClusterOption(command, word, i, locations);
      words.push_back(word);
    }
  }
  return words;
}

// Does not return: it throws either the request for a script or a usage error. The caller must
// have checked that the first word is the completion option, alone or followed by "=".
void ArgumentParser::throwCompletionScript(const std::vector<std::string>& arguments) const {
  const std::string& first = arguments[0];
  const ArgSpec& option = *std::find_if(rootArgs_.begin(), rootArgs_.end(),
                                        [](const ArgSpec& a) { return "--" + a.id == completionOption; });
  std::optional<std::string> shell;
  // Counts the words consumed, so that arguments[used] is the first one too many: index 1 after
  // the "=" form, index 2 when the shell was a word of its own.
  size_t used = 1;
  // Anything longer than "--" plus the id has an "=" next, hence the 3 characters skipped besides
  // the id. With nothing after the "=" the shell is an empty text, which is refused as unknown and
  // not as missing.
  if (first.size() > option.id.size() + 2)
    shell = first.substr(option.id.size() + 3);  // --generate-completion-script=SHELL
  else if (arguments.size() > 1)
    shell = arguments[used++];
  if (!shell)
    throw optionError("", option.id, "Missing value for '" + displayName(option) + "'");
  const auto& shells = completionShells();
  if (std::find(shells.begin(), shells.end(), *shell) == shells.end())
    throw optionError("", option.id, "Unknown shell '" + *shell + "'; choose " + alternatives(shells) + ".");
  if (arguments.size() > used)
    throw ArgumentExit{ArgumentExit::Kind::usage, "", "Unexpected argument '" + arguments[used] + "'", std::nullopt};
  throw ArgumentExit{ArgumentExit::Kind::completionScript, "", *shell, std::nullopt};
}

// Expects the arguments without the program name. The reference returned leads into commands_, so
// the parser must outlive its use.
const CommandSpec& ArgumentParser::subcommandOf(const std::vector<std::string>& arguments) const {
  using Kind = ArgumentExit::Kind;
  if (arguments.empty())
    throw ArgumentExit{Kind::help, "", "", std::nullopt};
  const std::string& first = arguments[0];
  if (first == "-h" || first == "--help")
    throw ArgumentExit{Kind::help, "", "", std::nullopt};
  if (first == "--version")
    throw ArgumentExit{Kind::version, "", "", std::nullopt};
  if (first == completionOption || first.rfind(std::string(completionOption) + "=", 0) == 0)
    throwCompletionScript(arguments);
  if (first == "help") {
    // The name is checked here because helpText would answer an unknown one with the root help.
    if (arguments.size() > 1 && !find(arguments[1]))
      throw ArgumentExit{Kind::usage, "", unknownSubcommand(arguments[1]), std::nullopt};
    throw ArgumentExit{Kind::help, arguments.size() > 1 ? arguments[1] : "", "", std::nullopt};
  }
  const CommandSpec* command = find(first);
  if (!command) {
    std::string message = first.rfind("-", 0) == 0 ? "Unknown option '" + first + "'" : unknownSubcommand(first);
    throw ArgumentExit{Kind::usage, "", message, std::nullopt};
  }
  // A help word anywhere before "--" wins over the parse, even if the rest of the line has errors
  // or an option is still waiting for its value.
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--")
      break;
    if (arguments[i] == "-h" || arguments[i] == "--help")
      throw ArgumentExit{Kind::help, command->name, "", std::nullopt};
  }
  return *command;
}

namespace {

// One argument of a command as CLI11 holds it, with the storage CLI11 fills in.
struct Slot {
  const ArgSpec* spec;
  // Owned by the CLI::App, so a slot must not be used after its app is gone.
  CLI::Option* option;
  std::vector<std::string> values;
  std::string single;
};

// One CLI11 option or positional for each argument of the command.
std::vector<std::unique_ptr<Slot>> addSlots(CLI::App& app, const CommandSpec& command) {
  // CLI11 keeps references to values and single until it parses. Each slot is allocated on its own
  // so that its address holds while the vector grows.
  std::vector<std::unique_ptr<Slot>> slots;
  for (const auto& arg : command.args) {
    auto slot = std::make_unique<Slot>();
    slot->spec = &arg;
    switch (arg.kind) {
    case ArgKind::counted:
    case ArgKind::flag:
    case ArgKind::invertibleFlag:
      slot->option = app.add_flag(cliNames(arg));
      // Keeping all results lets parsedArgs count the occurrences and see which came last.
      slot->option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      break;
    case ArgKind::option:
      slot->option = app.add_option(cliNames(arg), slot->values);
      // Each occurrence takes exactly one value, and repeated ones add up. Bound to a vector, the
      // option could otherwise swallow the positionals that follow it: in "--key a file", "file"
      // must stay a positional.
      slot->option->type_size(1)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      slot->option->allow_extra_args(false);
      break;
    // CLI11 is not told that a positional is required; parsedArgs checks that itself and words the
    // error.
    case ArgKind::positional: slot->option = app.add_option(arg.id, slot->single); break;
    }
    slots.push_back(std::move(slot));
  }
  return slots;
}

// Runs CLI11 over the words (last first, as CLI11 takes them); its errors become the usage errors of the command.
void runCLI11(const ArgumentParser& parser, CLI::App& app, const CommandSpec& command,
              const std::vector<std::unique_ptr<Slot>>& slots, std::vector<std::string> words) {
  using Kind = ArgumentExit::Kind;
  try {
    app.parse(words);
  } catch (const CLI::ExtrasError& e) {
    auto extras = app.remaining(false);
    std::string word = extras.empty() ? std::string() : extras.front();
    std::string message = (!word.empty() && word[0] == '-' && word != "-") ? "Unknown option '" + word + "'"
                                                                           : "Unexpected argument '" + word + "'";
    throw ArgumentExit{Kind::usage, command.name, message, std::nullopt};
  } catch (const CLI::Error& e) {
    // CLI11 names the option first ("--timeout: 1 required TEXT missing").
    std::string message = e.what();
    // A message without a colon is taken whole, matches no slot and is passed on as it is.
    std::string name = message.substr(0, message.find(':'));
    for (const auto& slot : slots) {
      const ArgSpec& arg = *slot->spec;
      bool named = name == "--" + arg.id || (!arg.shortName.empty() && name == "-" + arg.shortName);
      if (arg.kind == ArgKind::option && named)
        throw parser.optionError(command.name, arg.id, "Missing value for '" + displayName(arg) + "'");
    }
    throw ArgumentExit{Kind::usage, command.name, message, std::nullopt};
  }
}

// What CLI11 filled in; throws the usage error of a required positional that is missing.
ParsedArgs parsedArgs(const ArgumentParser& parser, const CommandSpec& command,
                      const std::vector<std::unique_ptr<Slot>>& slots) {
  ParsedArgs parsed;
  parsed.command = command.name;
  for (const auto& slot : slots) {
    const ArgSpec& arg = *slot->spec;
    switch (arg.kind) {
    // "-vvv" gives 3.
    case ArgKind::counted: parsed.counts[arg.id] = static_cast<int>(slot->option->count()); break;
    case ArgKind::flag:
    case ArgKind::invertibleFlag: {
      parsed.counts[arg.id] = static_cast<int>(slot->option->count());
      const auto& results = slot->option->results();
      // A flag that was not given gets no entry, which leaves the choice to the default passed to
      // ParsedArgs::flag. For "--wait --no-wait" the last result is "false", so the flag is off
      // while its count is 2.
      if (!results.empty())
        parsed.flags[arg.id] = results.back() != "false" && results.back() != "-1" && results.back() != "0";
      break;
    }
    case ArgKind::option:
      // The raw results: an empty value stays an empty value.
      if (slot->option->count() > 0)
        parsed.values[arg.id] = slot->option->results();
      break;
    // An optional positional left out gets no entry, so last() returns nothing for it.
    case ArgKind::positional:
      if (slot->option->count() > 0)
        parsed.values[arg.id] = {slot->single};
      else if (arg.required)
        throw parser.optionError(command.name, arg.id, "Missing expected argument '" + valueName(arg) + "'");
      break;
    }
  }
  return parsed;
}

}  // namespace

ParsedArgs ArgumentParser::parse(const std::vector<std::string>& arguments) const {
  const CommandSpec& command = subcommandOf(arguments);
  CLI::App app{command.abstract, command.name};
  // Called without a name, this removes CLI11's built-in help option; subcommandOf has dealt with
  // help by now.
  app.set_help_flag();
  // Makes CLI11 raise ExtrasError for words it cannot place, which runCLI11 turns into a usage
  // error.
  app.allow_extras(false);
  // The slots must live until parsedArgs has run, since CLI11 writes the values into them.
  auto slots = addSlots(app, command);
  std::map<std::string, std::vector<ValueLocation>> locations;
  std::vector<std::string> words = normalizedWords(command, arguments, locations);
  std::reverse(words.begin(), words.end());  // CLI11 takes the arguments last first
  runCLI11(*this, app, command, slots, std::move(words));
  ParsedArgs parsed = parsedArgs(*this, command, slots);
  parsed.valueLocations = std::move(locations);
  return parsed;
}

// Gives an empty text for an unknown shell; throwCompletionScript has refused such names on the
// command line. A shell added to completionShells needs a branch here as well.
std::string ArgumentParser::completionScript(const std::string& shell) const {
  CompletionSource source{rootName_, rootArgs_, commands_};
  if (shell == "bash")
    return bashCompletionScript(source);
  if (shell == "zsh")
    return zshCompletionScript(source);
  if (shell == "fish")
    return fishCompletionScript(source);
  return "";
}

}  // namespace vouchctl::platform
