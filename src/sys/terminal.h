#pragma once
// The terminal: no-echo password prompts and line reads from standard input.

#include <cstddef>
#include <optional>
#include <string>

namespace vouchctl::platform {

// Whether the file descriptor is a terminal.
bool isTerminal(int fd);

// Writes `prompt` to the controlling terminal and reads one line from it
// without echo. Nothing when the process has no controlling terminal; end of
// input or a read error gives an empty answer. The line end is not part of
// the answer.
std::optional<std::string> readPasswordFromTerminal(const std::string& prompt);

// readPasswordFromTerminal, falling back to the prompt on standard error and
// one line of standard input when there is no terminal. End of input, or no
// input at all, gives an empty answer.
std::string readPassword(const std::string& prompt);

// One line of standard input without its line end ("\n" or "\r\n"); nothing at end of input.
std::optional<std::string> readLine();

// One line of standard input that holds a secret: without its line end ("\n"
// or "\r\n"), the read buffer wiped. Nothing at end of input.
std::optional<std::string> readSecretLine();

// The width of the terminal on `fd`; nothing when it is not a terminal.
std::optional<std::size_t> terminalColumns(int fd);

}  // namespace vouchctl::platform
