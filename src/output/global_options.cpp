#include "output/global_options.h"

#include <chrono>

#include "output/lustrel_logger.h"
#include "text/user_defaults.h"
#include "util/constants.h"
#include "util/format.h"

namespace vouchctl {

void GlobalOptions::validate(const std::vector<std::string>& redactedCommandLine) {
  LustrelLogger::verbosity.store(verbose);
  if (!LustrelLogger::enabled())
    return;
  std::string date = platform::dateText(std::chrono::system_clock::now(), platform::DateFormat::extended);
  std::string command;
  for (const auto& argument : redactedCommandLine) {
    if (!command.empty())
      command += ' ';
    command += argument;
  }
  loggers::main().debug(std::string("Running ") + toolName + " version: " + versionString() + ", date: " + date +
                        ", command: " + command);
  // The file is otherwise read as empty without a word.
  if (auto problem = platform::UserDefaults::problem())
    loggers::main().warning("Ignoring the user defaults file " + platform::UserDefaults::path() + ": " + *problem +
                            ".");
}

}  // namespace vouchctl
