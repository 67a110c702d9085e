#include "vouchctl/commands/log_command.h"

#include "notary_api/endpoint_operations.h"
#include "notary_api/notary_api_error.h"
#include "notary_api/task_manager.h"
#include "output/lustrel_logger.h"
#include "output/output_handler.h"
#include "text/unicode.h"
#include "util/error.h"
#include "util/exit_status.h"

namespace vouchctl {

void Log::run() {
  auto credentials = credOptions.credentials();
  APITaskManager taskManager(credentials);
  OutputHandler output(outputOptions.format);
  const std::string id = submissionId.lowercased();
  try {
    SubmissionLog logInfo = fetchSubmissionLogInfo(submissionId, taskManager);
    NotaryAPIResult result = downloadSubmissionLog(logInfo.developerLogUrl, outputPath, taskManager);
    if (!result.isSuccess())
      throw result.error();
  } catch (const NotaryAPIError& error) {
    if (error.errorCase() != NotaryAPIError::Case::notaryResourceUnavailable)
      throw;
    loggers::api().info("Submission log URL is not yet available or submissionId does not exist");
    throw ExitError(
        ExitStatus::notFound,
        output.rendered("Submission log is not yet available or submissionId does not exist", {{"id", id}}));
  }
  // Without a file the log alone goes to standard output, so the message is only recorded.
  output.add("Successfully downloaded submission log",
             {{"location", outputPath ? platform::validUTF8(outputPath->string()) : "stdout"}, {"id", id}}, {},
             printedWhen(outputPath.has_value()), LustrelOutputStream::success);
}

}  // namespace vouchctl
