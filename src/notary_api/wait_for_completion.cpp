/*
 * Announces the wait, hands the polling to pollSubmissionStatus and turns its outcome into output
 * or an exit status. Whatever state the poll returns is printed as a success message, while a
 * WaitError becomes ExitError. API errors go through the shared helper at the end, which singles
 * out an unknown submission.
 */
#include "notary_api/wait_for_completion.h"

#include <fmt/format.h>

#include "notary_api/notary_api_error.h"
#include "notary_api/submission_polling.h"
#include "output/lustrel_logger.h"
#include "util/error.h"
#include "util/exit_status.h"
#include "util/format.h"

namespace vouchctl {

std::string timeLimitText(double seconds) {
  std::string text = fmt::format("{}", seconds);
  // A whole number may be formatted without a fraction: 3600 becomes "3600.0", while "0.5" and
  // "1e+20" stay as they are. Looking for 'n' keeps "inf" and "nan" from gaining a ".0".
  if (text.find_first_of(".eEn") == std::string::npos)
    text += ".0";
  return text;
}

void waitForCompletion(const Uuid& submissionId, std::optional<double> timeout, ProgressLine progressLine,
                       APITaskManager& taskManager, OutputHandler output) {
  std::string message = "Waiting for processing to complete.";
  if (timeout) {
    loggers::main().info("Wait operation will timeout after " + timeLimitText(*timeout) + " second(s) have passed.");
    message += " Wait timeout is set to " + timeLimitText(*timeout) + " second(s).";
  }
  const std::string id = submissionId.lowercased();
  try {
    output.add(message, {}, {}, printedWhen(progressLine == ProgressLine::shown), LustrelOutputStream::success);
    SubmissionState state = pollSubmissionStatus(submissionId, timeout, progressLine, taskManager);
    output.add("Processing complete", {{"id", id}, {"status", rawValue(state)}}, {}, Printing::printed,
               LustrelOutputStream::success);
  } catch (const WaitError& error) {
    throw ExitError(ExitStatus::timedOut, output.rendered("Timeout of " + platform::wholeNumberText(error.seconds()) +
                                                              " second(s) was reached before processing completed.",
                                                          {{"id", id}}));
  } catch (const NotaryAPIError& error) {
    // This call never returns, so a failed poll cannot leave the function as if the wait had
    // succeeded.
    exitIfSubmissionUnknown(error, output, id);
  }
}

void exitIfSubmissionUnknown(const NotaryAPIError& error, OutputHandler& output, const std::string& id) {
  if (error.errorCase() != NotaryAPIError::Case::notaryResourceUnavailable)
    throw error;
  throw ExitError(ExitStatus::notFound,
                  output.rendered("Submission does not exist or does not belong to your team.", {{"id", id}}));
}

}  // namespace vouchctl
