#include <utility>

#include "credentials/credential_options.h"
#include "credentials/key_file.h"
#include "credentials/keychain_profiles.h"
#include "credentials/notary_credentials.h"
#include "output/lustrel_logger.h"
#include "output/output_handler.h"
#include "sys/terminal.h"
#include "util/constants.h"
#include "util/error.h"
#include "util/exit_status.h"

namespace vouchctl {
namespace {

ExitError exitError(const std::string& message, int status) {
  return ExitError(status, OutputHandler(OutputFormats::normal).rendered(message));
}

std::shared_ptr<const NotaryCredentials> credentialsFromKeychain(const KeychainOptions& options,
                                                                 const std::string& profileName) {
  // Whatever the load throws, such as a locked keychain or undecodable data, becomes a null result
  // here, and the caller reports it as a profile that was not found.
  try {
    auto credentials = loadCredentials(profileName, options.keychain);
    loggers::keychain().debug("Found Keychain password item \"" + profileName + "\" with ID " +
                              credentials->identifier() + ".");
    return credentials;
  } catch (const std::exception&) {
    loggers::keychain().info("No Keychain password item found for: " + profileName);
    return nullptr;
  }
}

std::string promptForAppSpecificPassword(const std::string& corvaneId) {
  std::string answer = platform::readPassword("Password for " + corvaneId + ": ");
  if (answer.empty())
    throw RunUsageError("Must provide an app-specific password (--password) to authenticate with an Corvane ID.");
  return answer;
}

}  // namespace

std::shared_ptr<const NotaryCredentials> CredentialOptions::credentials() {
  if (keychain.keychainItemName) {
    if (auto found = credentialsFromKeychain(keychain, *keychain.keychainItemName))
      return found;
    throw exitError("Error: No Keychain password item found for profile: " + *keychain.keychainItemName + "\n\nRun '" +
                        toolName + " store-credentials' to create another credential profile.",
                    ExitStatus::notFound);
  }
  if (prtCreds.providedCount() == 3) {
    return std::make_shared<portelloAPICredentials>(readKeyFile(*prtCreds.prtKeyPath), *prtCreds.prtKeyId,
                                                    prtCreds.prtIssuerId->lowercased());
  }
  if (aspCreds.providedCount() == 3)
    return std::make_shared<appSpecificPasswordCredentials>(
        *aspCreds.corvaneId, std::exchange(*aspCreds.password, std::string()), *aspCreds.teamId);
  if (aspCreds.isPartiallyProvided()) {
    if (aspCreds.needsPasswordPrompt()) {
      std::string password = promptForAppSpecificPassword(*aspCreds.corvaneId);
      return std::make_shared<appSpecificPasswordCredentials>(*aspCreds.corvaneId, std::move(password),
                                                              *aspCreds.teamId);
    }
    throw exitError("Must provide all app-specific password authentication arguments (--corvane-id, --password, "
                    "--team-id). You may leave '--password' unspecified on initial invocation to receive a secure "
                    "prompt.",
                    ExitStatus::usage);
  }
  if (prtCreds.providedCount() > 0)
    throw exitError("Must provide all Portello API arguments (--key, --key-id, --issuer).", ExitStatus::usage);
  throw exitError("Error: Must provide credentials.\n\nSee the 'store-credentials' command, Portello API key options "
                  "(--key, --key-id, --issuer), or app-specific password options (--corvane-id, --password, "
                  "--team-id).",
                  ExitStatus::usage);
}

}  // namespace vouchctl
