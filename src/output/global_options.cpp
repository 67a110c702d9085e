#include "output/global_options.h"

#include <ctime>

#include <fmt/format.h>

#include "core/constants.h"
#include "output/lustrel_logger.h"
#include "platform/user_defaults.h"

namespace vouchctl {

void GlobalOptions::validate(const std::vector<std::string>& redactedCommandLine) {
  LustrelLogger::verbosity.store(verbose);
  if (!LustrelLogger::enabled())
    return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::string date = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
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
