/*
 * Checks the option groups once their fields are filled, and masks passwords in the command line
 * that is logged. Some checks throw ValidationError and end decoding, while others only log and
 * carry on. Validation also has effects: it sets the logger's verbosity, may turn progress off and
 * may open the keychain.
 */
#include "vouchctl/cli_options/option_groups.h"

#include <ctime>

#include <fmt/format.h>

#include "credentials/keychain_profiles.h"
#include "output/lustrel_logger.h"
#include "platform/link_detector.h"
#include "platform/process_arguments.h"
#include "platform/unicode.h"
#include "platform/user_defaults.h"
#include "vouchctl/cli_options/validators.h"
#include "core/constants.h"
#include "core/error.h"

namespace vouchctl {

std::vector<std::string> redactedArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> redacted = arguments;
  const std::string placeholder = privateText("String");
  for (size_t i = 0; i < redacted.size(); ++i) {
    if (redacted[i] == "--password") {
      // For the two-word form the index moves on to the password itself. A trailing "--password"
      // has nothing after it and stays as it is.
      if (i + 1 < redacted.size())
        redacted[++i] = placeholder;
    } else if (redacted[i].rfind("--password=", 0) == 0) {
      redacted[i] = "--password=" + placeholder;
    }
  }
  return redacted;
}

void GlobalOptions::validate() {
  // Stored before enabled() is asked, and even when the function then returns early.
  LustrelLogger::verbosity.store(verbose);
  if (!LustrelLogger::enabled())
    return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025-01.
  std::string date = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string command;
  for (const auto& argument : redactedArguments(platform::processArguments())) {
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

void OutputOptions::validate() {
  if (!progress || format == OutputFormats::normal)
    return;
  loggers::main().notice("Incompatible output-format (" + std::string(rawValue(format)) +
                         ") and progress flag (true). Suppressing progress indicators.");
  progress = false;
}

void NotificationOptions::validate() {
  if (!webhookURL)
    return;
  if (platform::containsLink(*webhookURL))
    return;
  // Only a warning: the URL is kept and decoding goes on.
  loggers::main().warning("The provided webhook '" + *webhookURL +
                          "' did not pass basic URL validation and may have unexpected results.");
}

void PortelloOptions::validate() {
  if (prtKeyId)
    validateKeyID(prtKeyId);
}

void AppSpecificPasswordOptions::validate() {
  // Counts graphemes, not bytes, so a letter with a combining accent counts once.
  if (teamId && platform::graphemeCount(*teamId) < 3)
    throw ValidationError("Team ID must be at least 3 characters");
  if (password && !corvaneId)
    throw ValidationError("Must provide an Corvane ID (--corvane-id) to authenticate with an app-specific password.");
}

void KeychainOptions::validate() {
  // Without a profile name, a given keychainURL is not opened here.
  if (!keychainItemName)
    return;
  validateProfileName(keychainItemName);
  keychain = openKeychain(keychainURL);
}

// Each !! turns an optional into 0 or 1, so a key path and an issuer without a key ID give 2.
int PortelloOptions::providedCount() const { return !!prtKeyPath + !!prtKeyId + !!prtIssuerId; }
int AppSpecificPasswordOptions::providedCount() const { return !!corvaneId + !!password + !!teamId; }

}  // namespace vouchctl
