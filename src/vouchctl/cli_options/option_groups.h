#pragma once
// The option groups that the subcommands share. The argument parser fills
// them and calls each group's validate() as soon as the group is filled.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output/output_formats.h"
#include "core/uuid.h"

namespace vouchctl {

class NotaryCredentials;
namespace platform {
class Keychain;
}

// The arguments with every --password value replaced by the private placeholder.
std::vector<std::string> redactedArguments(const std::vector<std::string>& arguments);

struct GlobalOptions {
  int verbose = 0;
  // Sets the log verbosity and logs the verbose preamble. Never fails.
  void validate();
};

struct OutputOptions {
  OutputFormats format = OutputFormats::normal;
  bool progress = true;
  // Switches progress off for a non-normal format. Never fails.
  void validate();
};

struct WaitOptions {
  std::optional<double> duration;  // seconds
};

struct NotificationOptions {
  std::optional<std::string> webhookURL;
  // Warns when the text holds no link. Never fails.
  void validate();
};

struct PortelloOptions {
  std::optional<std::filesystem::path> prtKeyPath;
  std::optional<std::string> prtKeyId;
  std::optional<Uuid> prtIssuerId;
  // Checks the key ID when given. Throws ValidationError.
  void validate();
  // How many of the three options were given.
  int providedCount() const;
  bool isPartiallyProvided() const { return providedCount() > 0 && providedCount() < 3; }
};

struct AppSpecificPasswordOptions {
  std::optional<std::string> corvaneId;
  std::optional<std::string> password;
  std::optional<std::string> teamId;
  // Team ID length, then --password without --corvane-id. Throws ValidationError.
  void validate();
  int providedCount() const;
  bool isPartiallyProvided() const { return providedCount() > 0 && providedCount() < 3; }
  bool needsPasswordPrompt() const { return corvaneId && teamId && !password; }
};

struct KeychainOptions {
  std::optional<std::string> keychainItemName;
  std::optional<std::filesystem::path> keychainURL;
  std::shared_ptr<platform::Keychain> keychain;  // set by validate()
  // Checks the profile name and opens the keychain. Throws ValidationError or a keychain error.
  void validate();
};

struct CredentialOptions {
  PortelloOptions prtCreds;
  AppSpecificPasswordOptions aspCreds;
  KeychainOptions keychain;
  // Resolves the credentials of a command from these options; prints its own
  // failures and ends the process (ProcessExit) on missing or bad options.
  std::shared_ptr<const NotaryCredentials> credentials() const;
};

}  // namespace vouchctl
