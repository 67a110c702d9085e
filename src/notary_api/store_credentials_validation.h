#pragma once
// Proving new credentials against the notary service before store-credentials saves them.

#include <memory>

#include "credentials/notary_credentials.h"

namespace vouchctl {

// Prints "Validating your credentials...", sends the service's test request
// with the credentials and prints the outcome. Throws ExitError (status 1)
// for credentials that the service rejects, the error of any other failure.
void validateCredentialsWithService(std::shared_ptr<const NotaryCredentials> credentials);

}  // namespace vouchctl
