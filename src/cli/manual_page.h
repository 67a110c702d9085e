#pragma once
// The parts of a manual page (roff, man(7) macros) that the argument parser
// can write itself from the same tables as its help: the synopsis, the
// subcommands with their arguments, and every option once.

#include <string>

#include "cli/args.h"

namespace vouchctl::platform {

enum class ManualSection { synopsis, commands, options };

// The section with its .SH heading.
std::string manualSection(const ArgumentParser& parser, ManualSection section);

// Fills a page template: a line ".\" <<synopsis>>", ".\" <<commands>>" or
// ".\" <<options>>" becomes that section; every other line stays as it is.
std::string fillManualPage(const ArgumentParser& parser, const std::string& pageTemplate);

// Text as roff input: backslashes, hyphens and quotes escaped, blank lines and
// leading spaces removed, no line starting with a control character.
std::string roffText(const std::string& text);

}  // namespace vouchctl::platform
