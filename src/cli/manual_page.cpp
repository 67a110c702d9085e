#include "cli/manual_page.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

namespace vouchctl::platform {

namespace {

constexpr size_t lineLimit = 78;  // a continuation line with \& in front stays within 80

// Breaks a text line at spaces so that no input line runs past the limit;
// roff fills the paragraph again, so the breaks do not show.
std::string wrappedLine(const std::string& line) {
  std::string out;
  size_t start = 0;
  while (line.size() - start > lineLimit) {
    size_t space = line.rfind(' ', start + lineLimit);
    if (space == std::string::npos || space <= start)
      space = line.find(' ', start + lineLimit);
    if (space == std::string::npos)
      break;
    out += line.substr(start, space - start) + "\n";
    start = space + 1;
    if (line[start] == '.')
      out += "\\&";
  }
  return out + line.substr(start) + "\n";
}

}  // namespace

std::string roffText(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos)
      continue;
    std::string escaped;
    for (char c : line.substr(start)) {
      switch (c) {
      case '\\': escaped += "\\e"; break;
      // A plain hyphen may become a typographic one; options must copy as typed.
      case '-': escaped += "\\-"; break;
      case '\'': escaped += "\\(aq"; break;
      case '`': escaped += "\\(ga"; break;
      default: escaped += c;
      }
    }
    if (escaped[0] == '.')
      escaped = "\\&" + escaped;
    out += wrappedLine(escaped);
  }
  return out;
}

namespace {

// A name in a font; \% keeps roff from hyphenating it.
std::string inFont(const char* font, const std::string& name) {
  std::string text = roffText(name);
  return std::string("\\f") + font + "\\%" + text.substr(0, text.size() - 1) + "\\fR";
}

std::string bold(const std::string& name) { return inFont("B", name); }

// "<duration>" reads as an italic "duration" on a manual page.
std::string italic(const std::string& valueName) {
  return inFont("I", valueName.size() > 2 ? valueName.substr(1, valueName.size() - 2) : valueName);
}

// "\fB\-k\fR, \fB\-\-key\fR \fIkey\fR": the tag of an option's entry.
std::string optionTag(const ArgSpec& arg) {
  std::string tag;
  if (!arg.shortName.empty())
    tag += bold("-" + arg.shortName) + ", ";
  tag += bold("--" + arg.id);
  if (arg.kind == ArgKind::invertibleFlag)
    tag += ", " + bold("--no-" + arg.id);
  if (arg.kind == ArgKind::option)
    tag += " " + italic(valueName(arg));
  return tag;
}

// "[options] <file-path>" after the command name, with fonts.
std::string synopsisTail(const CommandSpec& command) {
  std::string text;
  for (const auto& arg : command.args)
    if (arg.kind != ArgKind::positional) {
      text += "[" + italic("<options>") + "]";
      break;
    }
  for (const auto& arg : command.args) {
    if (arg.kind != ArgKind::positional)
      continue;
    text += (text.empty() ? "" : " ") + (arg.required ? italic(valueName(arg)) : "[" + italic(valueName(arg)) + "]");
  }
  return text;
}

std::string optionBody(const ArgSpec& arg) {
  std::string body;
  for (const auto* text : {&arg.help, &arg.discussion, &arg.manual})
    if (!text->empty())
      body += roffText(*text);
  if (arg.kind == ArgKind::invertibleFlag)
    body += roffText(std::string("(default: --") + (arg.defaultOn ? "" : "no-") + arg.id + ")");
  return body;
}

std::string synopsis(const ArgumentParser& parser) {
  std::string root = bold(parser.rootName());
  std::string text = ".SH SYNOPSIS\n";
  for (const auto& command : parser.commands())
    text += root + " " + bold(command.name) + " " + synopsisTail(command) + "\n.br\n";
  text += root + " " + bold("help") + " [" + italic("<subcommand>") + "]\n.br\n";
  for (const auto& arg : parser.rootArgs())
    text += root + " " + bold("--" + arg.id) + (arg.kind == ArgKind::option ? " " + italic(valueName(arg)) : "") +
            "\n.br\n";
  text.resize(text.size() - 4);  // no break after the last line
  return text;
}

std::string commands(const ArgumentParser& parser) {
  std::string text = ".SH COMMANDS\n";
  for (const auto& command : parser.commands()) {
    text += ".SS " + bold(command.name) + " " + synopsisTail(command) + "\n";
    text += roffText(command.abstract);
    if (!command.discussion.empty())
      text += ".PP\n" + roffText(command.discussion);
    std::string options;
    for (const auto& arg : command.args) {
      if (arg.kind == ArgKind::positional)
        text += ".TP\n" + italic(valueName(arg)) + "\n" + (arg.help.empty() ? "" : roffText(arg.help));
      else
        options += (options.empty() ? "" : ", ") + bold("--" + arg.id);
    }
    if (!options.empty())
      text += ".PP\n" + wrappedLine("Options: " + options + ", " + bold("--help") + ".");
  }
  text += ".SS " + bold("help") + " [" + italic("<subcommand>") + "]\n";
  text += roffText("Show the help of vouchctl, or of a subcommand, as --help does.");
  return text;
}

std::string options(const ArgumentParser& parser) {
  std::string text = ".SH OPTIONS\n.SS \"Without a subcommand\"\n";
  for (const auto& arg : parser.rootArgs())
    text += ".TP\n" + optionTag(arg) + "\n" + optionBody(arg);
  text += ".SS \"Options of the subcommands\"\n";
  text += roffText("Every subcommand also takes -h, --help.");
  // An option shared by several subcommands is described once, listing them.
  struct Entry {
    const ArgSpec* arg;
    std::vector<std::string> commands;
  };
  std::vector<Entry> entries;
  for (const auto& command : parser.commands())
    for (const auto& arg : command.args) {
      if (arg.kind == ArgKind::positional)
        continue;
      std::string key = optionTag(arg) + optionBody(arg);
      auto same = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return optionTag(*e.arg) + optionBody(*e.arg) == key; });
      if (same == entries.end())
        entries.push_back({&arg, {command.name}});
      else
        same->commands.push_back(command.name);
    }
  for (const auto& entry : entries) {
    std::string used;
    for (const auto& name : entry.commands)
      used += (used.empty() ? "" : ", ") + bold(name);
    bool everywhere = entry.commands.size() == parser.commands().size();
    text += ".TP\n" + optionTag(*entry.arg) + "\n" + optionBody(*entry.arg) + ".IP\n" +
            wrappedLine(everywhere ? std::string("All subcommands.") : "Used by " + used + ".");
  }
  return text;
}

}  // namespace

std::string manualSection(const ArgumentParser& parser, ManualSection section) {
  switch (section) {
  case ManualSection::synopsis: return synopsis(parser);
  case ManualSection::commands: return commands(parser);
  case ManualSection::options: return options(parser);
  }
  return "";
}

std::string fillManualPage(const ArgumentParser& parser, const std::string& pageTemplate) {
  static const std::map<std::string, ManualSection> markers{
      {".\\\" <<synopsis>>", ManualSection::synopsis},
      {".\\\" <<commands>>", ManualSection::commands},
      {".\\\" <<options>>", ManualSection::options},
  };
  std::string page;
  std::istringstream lines(pageTemplate);
  std::string line;
  while (std::getline(lines, line)) {
    auto marker = markers.find(line);
    page += marker == markers.end() ? line + "\n" : manualSection(parser, marker->second);
  }
  return page;
}

}  // namespace vouchctl::platform
