/*
 * Applies the verbosity option and, when logging is on, writes a preamble about the run. The level
 * is stored before the logger is asked whether it is enabled, so the answer reflects this
 * command's option. With logging off, the function returns before any of the preamble's checks are
 * made.
 */
#include "output/global_options.h"

#include <chrono>

#include <fmt/format.h>

#include "output/lustrel_logger.h"
#include "sys/time_scale_setting.h"
#include "text/user_defaults.h"
#include "util/constants.h"
#include "util/format.h"
#include "util/time_scale.h"

namespace vouchctl {

void GlobalOptions::validate(const std::vector<std::string>& redactedCommandLine) {
  LustrelLogger::verbosity.store(verbose);
  if (!LustrelLogger::enabled())
    return;
  std::string date = platform::dateText(std::chrono::system_clock::now(), platform::DateFormat::extended);
  std::string command;
  // Arguments are joined by single spaces without quoting, so "a" and "b c" read as "a b c": the
  // text is for reading, not for splitting again.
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
  // A state other than inForce and ignored logs nothing.
  auto scale = platform::timeScaleSetting();
  if (scale.state == platform::TimeScaleSetting::State::inForce)
    loggers::main().notice(fmt::format("Scaling the program's own time limits and delays by {:g} of {} (a testing "
                                       "aid); the limits given by the user are kept.",
                                       scale.factor, platform::timeScaleVariable));
  else if (scale.state == platform::TimeScaleSetting::State::ignored)
    loggers::main().warning(std::string("Ignoring ") + platform::timeScaleVariable +
                            ": it must be a number greater than 0 and no greater than 1.");
}

}  // namespace vouchctl
