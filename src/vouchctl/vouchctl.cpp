#include "vouchctl/vouchctl.h"

#include <csignal>

#include "platform/process_arguments.h"
#include "platform/unicode.h"
#include "vouchctl/cli_options/command_line.h"
#include "vouchctl/error_presenter.h"
#include "vouchctl/exit_status.h"

namespace vouchctl {

int Vouchctl::main(int argc, char** argv) {
  // A closed pipe on standard output must not kill the process mid-write.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i)
    arguments.push_back(platform::validUTF8(argv[i]));
  platform::setProcessArguments(arguments);
  std::vector<std::string> words(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());

  ParsedCommand command;
  try {
    command = decodeCommand(commandLineParser().parse(words));
  } catch (...) {
    return exitPresentingError(std::current_exception(), ErrorOrigin::validationStep);
  }
  try {
    std::visit([](auto& c) { c.run(); }, command);
  } catch (...) {
    return exitPresentingError(std::current_exception(), ErrorOrigin::runOperation);
  }
  return ExitStatus::success;
}

}  // namespace vouchctl
