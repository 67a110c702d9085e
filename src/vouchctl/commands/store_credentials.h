#pragma once
// The store-credentials subcommand: prompts for what the options leave out,
// optionally proves the credentials against the service, and saves them to a
// keychain under a profile name.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "credentials/credential_options.h"
#include "output/global_options.h"

namespace vouchctl {

// Proves new credentials against the notary service before they are saved.
// Throws (ExitError for credentials the service rejects) when they do not pass.
using CredentialsValidation = std::function<void(std::shared_ptr<const NotaryCredentials>)>;

struct StoreCredentials {
  GlobalOptions globals;
  PortelloOptions prtCreds;
  AppSpecificPasswordOptions aspCreds;
  std::optional<std::string> profileName;
  bool sync = false;
  bool validateCredentials = true;
  std::optional<std::filesystem::path> keychainURL;
  // Rejects mixed credential kinds and --sync with --keychain. Throws ValidationError.
  void validate() const;
  // Runs the prompts and saves the credentials; `validateWithService` is
  // called unless validation was switched off.
  void run(const CredentialsValidation& validateWithService);
};

}  // namespace vouchctl
