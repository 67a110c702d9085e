/*
 * Sends one test request with the given credentials and turns its outcome into a printed success,
 * an exit error for rejected credentials, or the request's own error.
 */
#include "notary_api/store_credentials_validation.h"

#include "notary_api/endpoint_operations.h"
#include "notary_api/notary_api_error.h"
#include "notary_api/task_manager.h"
#include "output/lustrel_output.h"
#include "output/output_handler.h"
#include "util/error.h"
#include "util/exit_status.h"

namespace vouchctl {

void validateCredentialsWithService(std::shared_ptr<const NotaryCredentials> credentials) {
  LustrelOutput(LustrelOutputStream::success).write("Validating your credentials...");
  // The task manager lives only inside this lambda, so it is destroyed before the outcome is
  // handled.
  NotaryAPIResult result = [&] {
    APITaskManager taskManager(std::move(credentials));
    return validateCredentials(taskManager);
  }();
  if (!result.isSuccess()) {
    if (result.error().errorCase() == NotaryAPIError::Case::unauthenticated) {
      throw ExitError(ExitStatus::failure,
                      OutputHandler::shared().rendered("Credential validation failed. Please verify your inputs."));
    }
    throw result.error();
  }
  LustrelOutput(LustrelOutputStream::success).write("Success. Credentials validated.");
}

}  // namespace vouchctl
