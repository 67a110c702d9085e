/*
 * Builds a task manager from the user's credentials and hands it, with the submission, time limit,
 * progress and output settings, to waitForCompletion.
 */
#include "vouchctl/commands/wait_command.h"

#include "notary_api/task_manager.h"
#include "notary_api/wait_for_completion.h"
#include "output/output_handler.h"

namespace vouchctl {

void Wait::run() {
  auto credentials = credOptions.credentials();
  APITaskManager taskManager(credentials);
  waitForCompletion(submissionId, waitOptions.duration, progressLineWhen(outputOptions.progress), taskManager,
                    OutputHandler(outputOptions.format));
}

}  // namespace vouchctl
