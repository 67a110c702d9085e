#include "cli/completion_script.h"

namespace vouchctl::platform {

std::vector<std::string> CompletionSource::commandNames() const {
  std::vector<std::string> names;
  for (const auto& c : commands)
    names.push_back(c.name);
  return names;
}

namespace {

constexpr const char* helpCommandAbstract = "Show help for a subcommand";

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

std::string joined(const std::vector<std::string>& words, const std::string& separator = " ") {
  std::string text;
  for (const auto& word : words)
    text += (text.empty() ? "" : separator) + word;
  return text;
}

// Every spelling of an option on the command line: "-f", "--output-format", and "--no-progress".
std::vector<std::string> typedNames(const ArgSpec& arg) {
  std::vector<std::string> names;
  if (!arg.shortName.empty())
    names.push_back("-" + arg.shortName);
  names.push_back("--" + arg.id);
  if (arg.kind == ArgKind::invertibleFlag)
    names.push_back("--no-" + arg.id);
  return names;
}

// What a shell shows beside an option: its help, else the start of its manual text.
std::string description(const ArgSpec& arg) { return arg.help.empty() ? arg.manual : arg.help; }

// bash

// The cases of the second word that are not subcommands: help, then the root's options that take a choice.
std::string bashRootCases(const CompletionSource& source, const std::string& subcommands) {
  std::string cases = "    help)\n      [[ $COMP_CWORD -eq 2 ]] && COMPREPLY=($(compgen -W \"" + subcommands +
                      "\" -- \"$cur\"))\n      return;;\n";
  for (const auto& a : source.rootArgs) {
    if (a.choices.empty())
      continue;
    std::string name = "--" + a.id;
    cases += "    " + name + ")\n      [[ $prev == " + name + " ]] && COMPREPLY=($(compgen -W \"" + joined(a.choices) +
             "\" -- \"$cur\"))\n      return;;\n";
  }
  return cases;
}

// File names one per line into COMPREPLY: $(...) in an array would split a name with a space into
// words and expand a name with a glob character.
constexpr const char* bashFileNames = "mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")";

// The case of one subcommand: the value of the option just typed, else its options or file names.
std::string bashCommandCase(const CommandSpec& c) {
  std::vector<std::string> options, fileOptions, valueOptions;
  std::string choiceCases;
  bool filePositional = false;
  for (const auto& a : c.args) {
    if (a.kind == ArgKind::positional) {
      filePositional |= a.completion == Completion::file;
      continue;
    }
    auto names = typedNames(a);
    options.insert(options.end(), names.begin(), names.end());
    if (a.kind != ArgKind::option)
      continue;
    std::string spelled = joined(names, "|");
    if (!a.choices.empty())
      choiceCases +=
          "        " + spelled + ") COMPREPLY=($(compgen -W \"" + joined(a.choices) + "\" -- \"$cur\")); return;;\n";
    else
      (a.completion == Completion::file ? fileOptions : valueOptions).push_back(spelled);
  }
  options.push_back("--help");
  std::string text = "    " + c.name + ")\n      case \"$prev\" in\n";
  if (!fileOptions.empty())
    text += "        " + joined(fileOptions, "|") + ") " + bashFileNames + "; return;;\n";
  text += choiceCases;
  if (!valueOptions.empty())
    text += "        " + joined(valueOptions, "|") + ") COMPREPLY=(); return;;\n";
  text += "      esac\n";
  text += "      if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"" + joined(options) + "\" -- \"$cur\"))\n";
  text += filePositional ? "      else " + std::string(bashFileNames) + "; fi\n" : "      else COMPREPLY=(); fi\n";
  text += "      ;;\n";
  return text;
}

// zsh

// The first sentence of a help text, without the characters that an option spec of zsh reserves.
std::string zshDescription(const std::string& help) {
  std::string text = help.substr(0, help.find(". "));
  if (!text.empty() && text.back() == '.')
    text.pop_back();
  for (auto& c : text)
    if (c == '[' || c == ']' || c == ':' || c == '\\')
      c = ' ';
  return text;
}

std::string zshAction(const ArgSpec& a) {
  if (!a.choices.empty())
    return "(" + joined(a.choices) + ")";
  return a.completion == Completion::file ? "_files" : " ";
}

// The _arguments specs of one option: each spelling excludes the others, a counted flag may repeat.
std::vector<std::string> zshOptionSpecs(const ArgSpec& a, const std::string& exclusions) {
  std::vector<std::string> specs;
  std::string help = zshDescription(description(a));
  for (const auto& name : typedNames(a)) {
    std::string spec = a.kind == ArgKind::counted ? "*" : exclusions;
    spec += name + (help.empty() ? "" : "[" + help + "]");
    if (a.kind == ArgKind::option)
      spec += ":" + valueName(a).substr(1, valueName(a).size() - 2) + ":" + zshAction(a);
    specs.push_back(spec);
  }
  return specs;
}

// The case of one subcommand: _arguments with its positionals and options.
std::string zshCommandCase(const CommandSpec& c) {
  std::string text = "        " + c.name + ")\n          _arguments";
  for (const auto& a : c.args) {
    if (a.kind == ArgKind::positional) {
      std::string spec = (a.required ? ":" : "::") + a.id + ":" + zshAction(a);
      text += " \\\n            " + shellQuoted(spec);
      continue;
    }
    std::string exclusions = "(" + joined(typedNames(a)) + ")";
    for (const auto& spec : zshOptionSpecs(a, exclusions))
      text += " \\\n            " + shellQuoted(spec);
  }
  text += " \\\n            '(- : *)'{-h,--help}'[Show help information]'\n          ;;\n";
  return text;
}

// fish

// The subcommands, the root's options and the words after "help", each offered only as the first word.
std::string fishRootLines(const CompletionSource& source, const std::string& complete) {
  std::string atRoot = " -n __fish_use_subcommand";
  std::string lines;
  for (const auto& c : source.commands)
    lines += complete + atRoot + " -a " + c.name + " -d " + shellQuoted(c.abstract) + "\n";
  lines += complete + atRoot + " -a help -d " + shellQuoted(helpCommandAbstract) + "\n";
  for (const auto& a : source.rootArgs) {
    std::string line = complete + atRoot + " -l " + a.id;
    if (!a.shortName.empty())
      line += " -s " + a.shortName;
    if (!a.choices.empty())
      line += " -x -a " + shellQuoted(joined(a.choices));
    lines += line + " -d " + shellQuoted(a.help) + "\n";
  }
  lines += complete + " -n '__fish_seen_subcommand_from help; and test (count (commandline -opc)) -eq 2' -a " +
           shellQuoted(joined(source.commandNames())) + "\n";
  return lines;
}

// The lines of one subcommand: file names for a file positional, then each option and its values.
std::string fishCommandLines(const CommandSpec& c, const std::string& complete) {
  std::string condition = " -n '__fish_seen_subcommand_from " + c.name + "'";
  std::string lines;
  for (const auto& a : c.args) {
    if (a.kind == ArgKind::positional) {
      if (a.completion == Completion::file)
        lines += complete + condition + " -F\n";
      continue;
    }
    std::string line = complete + condition + " -l " + a.id;
    if (!a.shortName.empty())
      line += " -s " + a.shortName;
    if (!a.choices.empty())
      line += " -x -a " + shellQuoted(joined(a.choices));
    else if (a.kind == ArgKind::option)
      line += a.completion == Completion::file ? " -r -F" : " -x";
    std::string text = description(a);
    lines += line + (text.empty() ? "" : " -d " + shellQuoted(text)) + "\n";
    if (a.kind == ArgKind::invertibleFlag)
      lines += complete + condition + " -l no-" + a.id + "\n";
  }
  lines += complete + condition + " -s h -l help -d 'Show help information.'\n";
  return lines;
}

}  // namespace

std::string bashCompletionScript(const CompletionSource& source) {
  std::string f = "_" + source.root;
  std::string subcommands = joined(source.commandNames());
  std::vector<std::string> rootWords{subcommands, "help"};
  for (const auto& a : source.rootArgs)
    for (const auto& name : typedNames(a))
      rootWords.push_back(name);
  std::string script = f + "() {\n";
  script += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  script += "  # bash splits --option=value into three words\n";
  script +=
      "  if [[ $cur == = ]]; then cur=\"\"; elif [[ $prev == = ]]; then prev=\"${COMP_WORDS[COMP_CWORD-2]}\"; fi\n";
  script += "  if [[ $COMP_CWORD -eq 1 ]]; then\n";
  script += "    COMPREPLY=($(compgen -W \"" + joined(rootWords) + "\" -- \"$cur\"))\n";
  script += "    return\n  fi\n";
  script += "  case \"${COMP_WORDS[1]}\" in\n";
  script += bashRootCases(source, subcommands);
  for (const auto& c : source.commands)
    script += bashCommandCase(c);
  script += "  esac\n}\ncomplete -o filenames -F " + f + " " + source.root + "\n";
  return script;
}

std::string zshCompletionScript(const CompletionSource& source) {
  std::string f = "_" + source.root;
  std::string script = "#compdef " + source.root + "\n\n" + f + "() {\n  local -a subcommands\n  subcommands=(\n";
  for (const auto& c : source.commands)
    script += "    " + shellQuoted(c.name + ":" + zshDescription(c.abstract)) + "\n";
  script +=
      "  )\n  local -a helpcommand\n  helpcommand=(" + shellQuoted(std::string("help:") + helpCommandAbstract) + ")\n";
  script += "  local curcontext=\"$curcontext\" state line\n";
  script += "  _arguments -C";
  for (const auto& a : source.rootArgs)
    for (const auto& spec : zshOptionSpecs(a, "(- : *)"))
      script += " \\\n    " + shellQuoted(spec);
  script += " \\\n    '1: :->subcommand' \\\n    '*:: :->argument'\n";
  script += "  case $state in\n";
  script += "    subcommand)\n      _describe 'subcommand' subcommands -- helpcommand\n      ;;\n";
  script += "    argument)\n      case $words[1] in\n";
  script += "        help)\n          (( CURRENT == 2 )) && _describe 'subcommand' subcommands\n          ;;\n";
  for (const auto& c : source.commands)
    script += zshCommandCase(c);
  script += "      esac\n      ;;\n  esac\n}\n\n" + f + " \"$@\"\n";
  return script;
}

std::string fishCompletionScript(const CompletionSource& source) {
  std::string complete = "complete -c " + source.root;
  std::string script = complete + " -f\n";
  script += fishRootLines(source, complete);
  for (const auto& c : source.commands)
    script += fishCommandLines(c, complete);
  return script;
}

}  // namespace vouchctl::platform
