#include "platform/args.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

namespace vouchctl::platform {

// When an option was repeated the last value wins. An option given an empty value returns an empty
// string, which differs from nullopt for one not given.
std::optional<std::string> ParsedArgs::last(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty())
    return std::nullopt;
  return it->second.back();
}

int ParsedArgs::count(const std::string& id) const {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

// parse stores an entry only for flags that were typed, so the caller's default decides for the
// others.
bool ParsedArgs::flag(const std::string& id, bool defaultValue) const {
  auto it = flags.find(id);
  return it == flags.end() ? defaultValue : it->second;
}

namespace {

// zshOptionSpecs cuts off the first and last character of this text, so a custom valueName must
// carry brackets too.
std::string valueName(const ArgSpec& arg) { return arg.valueName.empty() ? "<" + arg.id + ">" : arg.valueName; }

// "-k, --key <key>", "--progress/--no-progress", "<file-path>".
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

// Builds a CLI11 name list. The "!" marks a negated spelling, which makes CLI11 record "false" for
// it; parse relies on that when it reads the flag.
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
  // The caller has already written firstColumn columns on the current line, so they count towards
  // the width.
  size_t column = firstColumn;
  size_t start = 0;
  bool lineHasWord = false;
  // Uses <= so that an empty paragraph after a final line break is still visited. The last
  // paragraph sets start to size + 1, which ends the loop.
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
      // Skips the whole run of spaces, so several spaces between words become one in the output.
      at = paragraph.find_first_not_of(' ', wordEnd);
      if (at == std::string::npos)
        at = paragraph.size();
      if (word.empty())
        continue;
      // The 1 is the space before the word. At width 80 and column 75, a word of 4 ends at 80 and
      // stays, while a word of 5 moves down. Without a word on the line no break is made, which
      // keeps an overlong word from producing blank lines.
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
    // True only when another paragraph follows, so the text does not gain a trailing break.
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
  // Keeps at least two spaces between label and help. With the two leading spaces, a label of 22
  // characters still shares its line with the help, and one of 23 pushes the help to the next
  // line.
  if (line.size() + 2 > column)
    line += "\n" + std::string(column, ' ');
  else
    line += std::string(column - line.size(), ' ');
  // The column is passed twice: as the place where the text starts and as the indent for its
  // further lines.
  return line + filled(text, column, column, width) + "\n";
}

}  // namespace

ArgumentParser::ArgumentParser(std::string rootName, std::string rootAbstract, std::string version,
                               std::vector<CommandSpec> commands)
    : rootName_(std::move(rootName)), rootAbstract_(std::move(rootAbstract)), version_(std::move(version)),
      commands_(std::move(commands)) {}

// The pointer refers into commands_. Callers take null to mean the root level, which is why an
// empty name is a usual argument.
const CommandSpec* ArgumentParser::find(const std::string& name) const {
  for (const auto& command : commands_)
    if (command.name == name)
      return &command;
  return nullptr;
}

// Options are summed up as one placeholder ahead of the positionals, and optional positionals get
// brackets: "tool wait [<options>] <id>".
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

// An unknown or empty command name falls back to the usage of the program itself.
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
    text += wrapped("--version", "Show the version.", width);
    text += wrapped("--generate-completion-script <shell>",
                    "Print a completion script for the shell: bash, zsh or fish.", width);
    text += wrapped("-h, --help", "Show help information.", width);
    text += "\nSUBCOMMANDS:\n";
    for (const auto& c : commands_)
      text += wrapped(c.name, c.abstract, width);
    text += "\n  See '" + rootName_ + " help <subcommand>' for detailed help.";
    return text;
  }
  text += filled("OVERVIEW: " + command->abstract, 0, 0, width) + "\n\n";
  if (!command->discussion.empty())
    text += filled(command->discussion, 0, 2, width) + "\n\n";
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
    if (arg.kind == ArgKind::invertibleFlag)
      help += (help.empty() ? "" : " ") + std::string("(default: --") + (arg.defaultOn ? "" : "no-") + arg.id + ")";
    text += wrapped(displayName(arg), help, width);
  }
  text += wrapped("-h, --help", "Show help information.", width);
  // Help ends without a trailing newline; the writer adds one.
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

ArgumentExit ArgumentParser::optionError(const std::string& commandName, const std::string& id,
                                         const std::string& message) const {
  ArgumentExit exit{ArgumentExit::Kind::usage, commandName, message, std::nullopt};
  if (const CommandSpec* command = find(commandName)) {
    for (const auto& arg : command->args)
      if (arg.id == id)
        exit.optionHelp = displayName(arg) + (arg.help.empty() ? "" : "  " + arg.help);
  }
  return exit;
}

std::string ArgumentParser::unknownSubcommand(const std::string& word) const {
  std::string names;
  for (const auto& c : commands_)
    names += (names.empty() ? "" : ", ") + c.name;
  return "Unknown subcommand '" + word + "'. The subcommands are: " + names + ".";
}

// Checks and rewrites the words after the command name for CLI11. Only "--name=" for a value
// option is changed, into two words; the rest are copied. To do that it must know which words are
// values, so it follows options the way the later parse will.
std::vector<std::string> ArgumentParser::normalizedWords(const CommandSpec& command,
                                                         const std::vector<std::string>& arguments) const {
  auto byLongName = [&](const std::string& name) -> const ArgSpec* {
    for (const auto& arg : command.args) {
      if (arg.kind == ArgKind::positional)
        continue;
      // Both spellings of an invertible flag lead to the same spec.
      if (name == arg.id || (arg.kind == ArgKind::invertibleFlag && name == "no-" + arg.id))
        return &arg;
    }
    return nullptr;
  };
  auto byShortName = [&](char name) -> const ArgSpec* {
    for (const auto& arg : command.args)
      if (arg.kind != ArgKind::positional && arg.shortName.size() == 1 && arg.shortName[0] == name)
        return &arg;
    return nullptr;
  };
  std::vector<std::string> words;
  bool valueFollows = false;  // the previous word was an option that takes the next word as its value
  bool onlyPositionals = false;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    // A word in value position, or after "--", is copied without inspection, even when it starts
    // with dashes or ends in "=".
    if (valueFollows || onlyPositionals) {
      valueFollows = false;
      words.push_back(word);
      continue;
    }
    if (word == "--") {
      onlyPositionals = true;
      words.push_back(word);
      continue;
    }
    if (word.rfind("--", 0) == 0) {
      auto equals = word.find('=');
      // Cuts the name from between the dashes and the equals sign: in "--timeout=5" the sign is at
      // 9, so 7 characters are taken.
      const ArgSpec* arg = byLongName(word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2));
      // Refused here because CLI11 itself accepts a value attached to a flag.
      if (arg && arg->kind != ArgKind::option && equals != std::string::npos)
        throw optionError(command.name, arg->id, "'" + word.substr(0, equals) + "' does not take a value");
      if (arg && arg->kind == ArgKind::option && equals == std::string::npos)
        valueFollows = true;
      // Without an equals sign, npos + 1 wraps to 0, which cannot equal the size of a word that
      // starts with dashes.
      if (arg && arg->kind == ArgKind::option && equals + 1 == word.size()) {
        // CLI11 reads "--name=" as "--name" and takes the next word; the value given is the empty text.
        words.push_back(word.substr(0, equals));
        // The value is supplied here, so valueFollows stays false and the next word is examined as
        // usual.
        words.emplace_back();
        continue;
      }
    } else if (word.size() > 1 && word[0] == '-') {
      // A cluster of short names ("-vv", "-kPATH", "-v -k PATH"): an option ends it and takes the rest
      // of the word, or the next word when nothing is left.
      for (size_t at = 1; at < word.size(); ++at) {
        const ArgSpec* arg = byShortName(word[at]);
        if (arg && arg->kind == ArgKind::option) {
          // In "-vk" the option is the last letter, so the next word is its value; in "-kPATH" the
          // value is already attached.
          valueFollows = at + 1 == word.size();
          break;
        }
        // Stops at an unknown letter; the word is still passed on, and CLI11 decides about it.
        if (!arg)
          break;
      }
    }
    words.push_back(word);
  }
  return words;
}

ParsedArgs ArgumentParser::parse(const std::vector<std::string>& arguments) const {
  using Kind = ArgumentExit::Kind;
  if (arguments.empty())
    throw ArgumentExit{Kind::help, "", "", std::nullopt};
  const std::string& first = arguments[0];
  if (first == "-h" || first == "--help")
    throw ArgumentExit{Kind::help, "", "", std::nullopt};
  if (first == "--version")
    throw ArgumentExit{Kind::version, "", "", std::nullopt};
  if (first == "help") {
    if (arguments.size() > 1 && !find(arguments[1]))
      throw ArgumentExit{Kind::usage, "", unknownSubcommand(arguments[1]), std::nullopt};
    throw ArgumentExit{Kind::help, arguments.size() > 1 ? arguments[1] : "", "", std::nullopt};
  }
  const CommandSpec* command = find(first);
  if (!command) {
    std::string message = first.rfind("-", 0) == 0 ? "Unknown option '" + first + "'" : unknownSubcommand(first);
    throw ArgumentExit{Kind::usage, "", message, std::nullopt};
  }
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--")
      break;
    if (arguments[i] == "-h" || arguments[i] == "--help")
      throw ArgumentExit{Kind::help, command->name, "", std::nullopt};
  }

  CLI::App app{command->abstract, command->name};
  app.set_help_flag();
  app.allow_extras(false);
  struct Slot {
    const ArgSpec* spec;
    CLI::Option* option;
    std::vector<std::string> values;
    std::string single;
  };
  std::vector<std::unique_ptr<Slot>> slots;
  for (const auto& arg : command->args) {
    auto slot = std::make_unique<Slot>();
    slot->spec = &arg;
    switch (arg.kind) {
    case ArgKind::counted:
    case ArgKind::flag:
    case ArgKind::invertibleFlag:
      slot->option = app.add_flag(cliNames(arg));
      slot->option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      break;
    case ArgKind::option:
      slot->option = app.add_option(cliNames(arg), slot->values);
      slot->option->type_size(1)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      slot->option->allow_extra_args(false);
      break;
    case ArgKind::positional: slot->option = app.add_option(arg.id, slot->single); break;
    }
    slots.push_back(std::move(slot));
  }

  std::vector<std::string> rest = normalizedWords(*command, arguments);
  std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments last first
  try {
    app.parse(rest);
  } catch (const CLI::ExtrasError& e) {
    auto extras = app.remaining(false);
    std::string word = extras.empty() ? std::string() : extras.front();
    std::string message = (!word.empty() && word[0] == '-' && word != "-") ? "Unknown option '" + word + "'"
                                                                           : "Unexpected argument '" + word + "'";
    throw ArgumentExit{Kind::usage, command->name, message, std::nullopt};
  } catch (const CLI::Error& e) {
    // CLI11 names the option first ("--timeout: 1 required TEXT missing").
    std::string message = e.what();
    std::string name = message.substr(0, message.find(':'));
    for (const auto& slot : slots) {
      const ArgSpec& arg = *slot->spec;
      bool named = name == "--" + arg.id || (!arg.shortName.empty() && name == "-" + arg.shortName);
      if (arg.kind == ArgKind::option && named)
        throw optionError(command->name, arg.id, "Missing value for '" + displayName(arg) + "'");
    }
    throw ArgumentExit{Kind::usage, command->name, message, std::nullopt};
  }

  ParsedArgs parsed;
  parsed.command = command->name;
  for (const auto& slot : slots) {
    const ArgSpec& arg = *slot->spec;
    switch (arg.kind) {
    case ArgKind::counted: parsed.counts[arg.id] = static_cast<int>(slot->option->count()); break;
    case ArgKind::flag:
    case ArgKind::invertibleFlag: {
      parsed.counts[arg.id] = static_cast<int>(slot->option->count());
      const auto& results = slot->option->results();
      if (!results.empty())
        parsed.flags[arg.id] = results.back() != "false" && results.back() != "-1" && results.back() != "0";
      break;
    }
    case ArgKind::option:
      // The raw results: an empty value stays an empty value.
      if (slot->option->count() > 0)
        parsed.values[arg.id] = slot->option->results();
      break;
    case ArgKind::positional:
      if (slot->option->count() > 0)
        parsed.values[arg.id] = {slot->single};
      else if (arg.required)
        throw optionError(command->name, arg.id, "Missing expected argument '" + valueName(arg) + "'");
      break;
    }
  }
  return parsed;
}

namespace {

// A single quote cannot appear inside single quotes, so it closes them, adds an escaped quote and
// reopens: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

std::string ArgumentParser::completionScript(const std::string& shell) const {
  std::string f = "_" + rootName_;
  std::string subcommands;
  for (const auto& c : commands_)
    subcommands += (subcommands.empty() ? "" : " ") + c.name;
  std::string script;
  if (shell == "bash") {
    script += f + "() {\n";
    script += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
    script += "  if [[ $COMP_CWORD -eq 1 ]]; then\n";
    script += "    COMPREPLY=($(compgen -W \"" + subcommands + " help --version --help\" -- \"$cur\"))\n";
    script += "    return\n  fi\n";
    script += "  case \"${COMP_WORDS[1]}\" in\n";
    for (const auto& c : commands_) {
      std::string options, fileOptions, valueOptions;
      bool filePositional = false;
      for (const auto& a : c.args) {
        if (a.kind == ArgKind::positional) {
          filePositional |= a.completion == Completion::file;
          continue;
        }
        std::string names = (a.shortName.empty() ? "" : "-" + a.shortName + " ") + "--" + a.id;
        if (a.kind == ArgKind::invertibleFlag)
          names += " --no-" + a.id;
        options += names + " ";
        if (a.kind == ArgKind::option) {
          std::string alternatives = (a.shortName.empty() ? "" : "-" + a.shortName + "|") + "--" + a.id;
          (a.completion == Completion::file ? fileOptions : valueOptions) +=
              (a.completion == Completion::file ? fileOptions : valueOptions).empty() ? alternatives
                                                                                      : "|" + alternatives;
        }
      }
      script += "    " + c.name + ")\n      case \"$prev\" in\n";
      if (!fileOptions.empty())
        script += "        " + fileOptions + ") COMPREPLY=($(compgen -f -- \"$cur\")); return;;\n";
      if (!valueOptions.empty())
        script += "        " + valueOptions + ") COMPREPLY=(); return;;\n";
      script += "      esac\n";
      script += "      if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"" + options + "--help\" -- \"$cur\"))\n";
      script +=
          filePositional ? "      else COMPREPLY=($(compgen -f -- \"$cur\")); fi\n" : "      else COMPREPLY=(); fi\n";
      script += "      ;;\n";
    }
    script += "  esac\n}\ncomplete -o filenames -F " + f + " " + rootName_ + "\n";
  } else if (shell == "zsh") {
    script += "#compdef " + rootName_ + "\n\n" + f + "() {\n  local -a subcommands\n  subcommands=(\n";
    for (const auto& c : commands_)
      script += "    " + shellQuoted(c.name + ":" + c.abstract) + "\n";
    script += "  )\n  if (( CURRENT == 2 )); then\n    _describe 'subcommand' subcommands\n    return\n  fi\n";
    script += "  local command=${words[2]}\n  shift words\n  (( CURRENT-- ))\n  case $command in\n";
    for (const auto& c : commands_) {
      script += "    " + c.name + ")\n      _arguments";
      for (const auto& a : c.args) {
        std::string action = a.completion == Completion::file ? "_files" : " ";
        std::string help = a.help.substr(0, a.help.find('.') == std::string::npos ? a.help.size() : a.help.find('.'));
        for (auto& ch : help)
          if (ch == '[' || ch == ']' || ch == ':')
            ch = ' ';
        if (a.kind == ArgKind::positional) {
          script += " \\\n        " + shellQuoted((a.required ? ":" : "::") + a.id + ":" + action);
          continue;
        }
        std::vector<std::string> names;
        if (!a.shortName.empty())
          names.push_back("-" + a.shortName);
        names.push_back("--" + a.id);
        if (a.kind == ArgKind::invertibleFlag)
          names.push_back("--no-" + a.id);
        for (const auto& n : names) {
          std::string spec = (a.kind == ArgKind::counted ? "*" : "") + n + "[" + help + "]";
          if (a.kind == ArgKind::option)
            spec += ":" + a.id + ":" + action;
          script += " \\\n        " + shellQuoted(spec);
        }
      }
      script += "\n      ;;\n";
    }
    script += "  esac\n}\n\n" + f + " \"$@\"\n";
  } else if (shell == "fish") {
    script += "complete -c " + rootName_ + " -f\n";
    for (const auto& c : commands_)
      script += "complete -c " + rootName_ + " -n '__fish_use_subcommand' -a " + c.name + " -d " +
                shellQuoted(c.abstract) + "\n";
    for (const auto& c : commands_) {
      std::string condition = "-n '__fish_seen_subcommand_from " + c.name + "'";
      for (const auto& a : c.args) {
        if (a.kind == ArgKind::positional) {
          if (a.completion == Completion::file)
            script += "complete -c " + rootName_ + " " + condition + " -F\n";
          continue;
        }
        std::string line = "complete -c " + rootName_ + " " + condition + " -l " + a.id;
        if (!a.shortName.empty())
          line += " -s " + a.shortName;
        if (a.kind == ArgKind::option)
          line += a.completion == Completion::file ? " -r -F" : " -r";
        script += line + " -d " + shellQuoted(a.help) + "\n";
        if (a.kind == ArgKind::invertibleFlag)
          script += "complete -c " + rootName_ + " " + condition + " -l no-" + a.id + "\n";
      }
    }
  }
  return script;
}

}  // namespace vouchctl::platform
