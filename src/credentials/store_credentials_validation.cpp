#include "credentials/store_credentials_validation.h"

#include "vouchctl/error.h"

namespace vouchctl {

void validateCredentialsWithService(std::shared_ptr<const NotaryCredentials>) {
  throw CommandUnavailableError("credential validation");
}

} // namespace vouchctl
