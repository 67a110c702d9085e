#include "vouchctl/commands.h"
#include "vouchctl/error.h"

namespace vouchctl {

void StoreCredentials::validate() const {
  if (prtCreds.providedCount() > 0 && aspCreds.providedCount() > 0)
    throw ValidationError("Cannot store both Portello API credentials and app-specific password "
                          "credentials in the same profile.");
  if (sync && keychainURL)
    throw ValidationError("--sync and --keychain are mutually exclusive "
                          "options. Only one may be used.");
}

void StoreCredentials::run() { throw CommandUnavailableError("store-credentials"); }

} // namespace vouchctl
