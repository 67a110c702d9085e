#include "credentials/notary_credentials.h"
#include "vouchctl/cli_options/option_groups.h"
#include "vouchctl/error.h"

namespace vouchctl {

std::shared_ptr<const NotaryCredentials> CredentialOptions::credentials() const {
  throw CommandUnavailableError("credentials");
}

} // namespace vouchctl
