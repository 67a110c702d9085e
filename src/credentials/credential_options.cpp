#include "credentials/credential_options.h"

#include "credentials/input_validation.h"
#include "credentials/keychain_profiles.h"
#include "text/unicode.h"
#include "util/error.h"

namespace vouchctl {

void PortelloOptions::validate() {
  if (prtKeyId)
    validateKeyID(prtKeyId);
}

void AppSpecificPasswordOptions::validate() {
  if (teamId && platform::graphemeCount(*teamId) < 3)
    throw ValidationError("Team ID must be at least 3 characters");
  if (password && !corvaneId)
    throw ValidationError("Must provide an Corvane ID (--corvane-id) to authenticate with an app-specific password.");
}

void KeychainOptions::validate() {
  if (!keychainItemName)
    return;
  validateProfileName(keychainItemName);
  keychain = openKeychain(keychainURL);
}

int PortelloOptions::providedCount() const { return !!prtKeyPath + !!prtKeyId + !!prtIssuerId; }
int AppSpecificPasswordOptions::providedCount() const { return !!corvaneId + !!password + !!teamId; }

}  // namespace vouchctl
