#pragma once
// One operation per call of the notary web API. Each issues one task through
// the command's task manager, blocks until the task table is complete and
// turns the newest attempt's result into a reply model (or returns it).
// Unless said otherwise they throw the task manager's authentication errors,
// TaskManagerError::missingTaskManagerTask, the request's NotaryAPIError and
// the reply model's errors.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notary_api/api_responses.h"
#include "notary_api/notary_api.h"
#include "notary_api/notary_api_result.h"
#include "notary_api/notification_registration.h"
#include "notary_api/submission_state.h"
#include "util/uuid.h"

namespace vouchctl {

class APITaskManager;

// POSTs the submission payload (the file's last path component, the MD5 and
// SHA-256 as lower-case hexadecimal) and returns the new submission with its
// upload credentials. Also throws the payload's encoding error.
NewSubmission createSubmission(const std::filesystem::path& fileURL, const std::string& md5Hex,
                               const std::string& sha256Hex,
                               const std::vector<std::shared_ptr<const NotificationRegistration>>& notifications,
                               APITaskManager& taskManager, const HeaderMap& headers = {});

Submission fetchSubmission(const Uuid& id, APITaskManager& taskManager, const HeaderMap& headers = {});

// The submission's status; BadResponseError::invalidState when it is none of the four states.
SubmissionState fetchSubmissionState(const Uuid& id, APITaskManager& taskManager, const HeaderMap& headers = {});

SubmissionLog fetchSubmissionLogInfo(const Uuid& id, APITaskManager& taskManager, const HeaderMap& headers = {});

// Downloads the log to `destination` (standard output when absent) and
// returns the task's result; throws only TaskManagerError.
NotaryAPIResult downloadSubmissionLog(const std::string& url, const std::optional<std::filesystem::path>& destination,
                                      APITaskManager& taskManager);

SubmissionHistory fetchSubmissionHistory(APITaskManager& taskManager, const HeaderMap& headers = {});

// GET "test" with the manager's credentials; returns the task's result; throws
// only the authentication's errors and TaskManagerError.
NotaryAPIResult validateCredentials(APITaskManager& taskManager, const HeaderMap& headers = {});

}  // namespace vouchctl
