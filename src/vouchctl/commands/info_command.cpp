#include "vouchctl/commands/info_command.h"

#include "notary_api/endpoint_operations.h"
#include "notary_api/notary_api_error.h"
#include "notary_api/task_manager.h"
#include "notary_api/wait_for_completion.h"
#include "output/output_handler.h"
#include "util/error.h"

namespace vouchctl {

void Info::run() {
  auto credentials = credOptions.credentials();
  APITaskManager taskManager(credentials);
  OutputHandler output(outputOptions.format);
  const std::string id = submissionId.lowercased();
  Submission submission;
  try {
    submission = fetchSubmission(submissionId, taskManager);
  } catch (const NotaryAPIError& error) {
    exitIfSubmissionUnknown(error, output, id);
  }
  output.add(
      "Successfully received submission info",
      {{"id", id}, {"status", submission.status}, {"createdDate", submission.createdDate}, {"name", submission.name}},
      {}, Printing::printed, LustrelOutputStream::success);
}

}  // namespace vouchctl
