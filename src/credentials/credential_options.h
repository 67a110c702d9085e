#pragma once
// The credential option groups of the commands. The argument parser fills
// them and calls each group's validate() as soon as the group is filled.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "output/output_formats.h"
#include "util/uuid.h"

namespace vouchctl {

class NotaryCredentials;
namespace platform {
class Keychain;
}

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
  // Resolves the credentials of a command from these options. Throws
  // ExitError with its message on missing or bad options. An app-specific
  // password moves from its option into the record, which is then its one
  // copy: call it once. Defined in credential_resolution.cpp.
  std::shared_ptr<const NotaryCredentials> credentials();
};

}  // namespace vouchctl
