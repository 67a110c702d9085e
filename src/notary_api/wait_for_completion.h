#pragma once

#include <optional>

#include "output/output_handler.h"
#include "output/progress_line.h"
#include "util/uuid.h"

namespace vouchctl {

class APITaskManager;
class NotaryAPIError;

// Polls the submission until it reaches a terminal state and prints
// "Processing complete" with its id and status (also for Invalid and
// Rejected, also when the last poll before the time limit fetched it). Throws
// ExitError with its message: ExitStatus::timedOut when the time limit is
// reached while the submission is in progress, ExitStatus::notFound when the
// service does not know the submission; and every other error of the poll
// loop and of `output`.
void waitForCompletion(const Uuid& submissionId, std::optional<double> timeout, ProgressLine progressLine,
                       APITaskManager& taskManager, OutputHandler output);

// Rethrows `error` unless it says the service does not know the submission;
// then throws ExitError (ExitStatus::notFound) saying so.
[[noreturn]] void exitIfSubmissionUnknown(const NotaryAPIError& error, OutputHandler& output, const std::string& id);

// A time limit as shown in messages: shortest decimal form, always with a fraction ("3600.0").
std::string timeLimitText(double seconds);

}  // namespace vouchctl
