/*
 * Offers one blocking function per notary operation. Each queues a task on the APITaskManager,
 * runs the loop through finalResult() and takes the outcome; most then decode it with the matching
 * fromDictionary(), while the log download and the credential check hand back the raw result.
 */
#include "notary_api/endpoint_operations.h"

#include "net/url.h"
#include "notary_api/bad_response_error.h"
#include "notary_api/submission_payload.h"
#include "notary_api/task_manager.h"
#include "notary_api/task_manager_error.h"
#include "output/lustrel_logger.h"
#include "text/unicode.h"

namespace vouchctl {

namespace {

// Waits for the table and answers the newest attempt's result of task `id`, which the table then forgets.
NotaryAPIResult finalResult(APITaskManager& taskManager, TaskId id, const std::string& endpointDescription) {
  // The loop has to run before the lookup, because the result is read straight afterwards; a task
  // that is absent or has no result by then becomes missingTaskManagerTask.
  taskManager.startLoop();
  auto task = taskManager.task(id, FollowRetries::yes);
  if (!task || !task->result)
    throw TaskManagerError::missingTaskManagerTask(id, endpointDescription);
  taskManager.forget(id);
  return std::move(*task->result);
}

// Returns a reference into result, so callers keep the NotaryAPIResult in a named local until
// decoding is done.
const nlohmann::json& successOrThrow(const NotaryAPIResult& result) {
  if (!result.isSuccess())
    throw result.error();
  return result.dictionary();
}

NotaryAPIResult getResult(APITaskManager& taskManager, const std::string& endpoint, const HeaderMap& headers) {
  TaskId id = taskManager.get(endpoint, {}, headers);
  return finalResult(taskManager, id, "GET " + endpoint);
}

}  // namespace

NewSubmission createSubmission(const std::filesystem::path& fileURL, const std::string& md5Hex,
                               const std::string& sha256Hex,
                               const std::vector<std::shared_ptr<const NotificationRegistration>>& notifications,
                               APITaskManager& taskManager, const HeaderMap& headers) {
  // The submission name is text; a file name that is not UTF-8 goes with U+FFFD in place of its odd bytes.
  submissionPayload payload{platform::validUTF8(fileURL.filename().string()), md5Hex, sha256Hex, notifications};
  std::string endpoint = submissionsEndpoint();
  // Logs the payload's description; the encoded body is made separately below and goes only to
  // post().
  loggers::api().debug("Sending " + endpoint + " payload: " + payload.description());
  std::string body = payload.encoded();
  TaskId id = taskManager.post(endpoint, body, headers);
  NotaryAPIResult result = finalResult(taskManager, id, "POST " + endpoint);
  return NewSubmission::fromDictionary(successOrThrow(result));
}

Submission fetchSubmission(const Uuid& id, APITaskManager& taskManager, const HeaderMap& headers) {
  // The id goes into the endpoint in lower case, whereas the description() texts of the models
  // print it in upper case.
  NotaryAPIResult result = getResult(taskManager, submissionsEndpoint(id.lowercased()), headers);
  return Submission::fromDictionary(successOrThrow(result));
}

SubmissionState fetchSubmissionState(const Uuid& id, APITaskManager& taskManager, const HeaderMap& headers) {
  Submission submission = fetchSubmission(id, taskManager, headers);
  // Submission::fromDictionary() has already refused unknown states, so this parse mainly turns
  // the text into the enum; the throw keeps the function correct should that check ever move.
  auto state = submissionStateFromStatus(submission.status);
  if (!state)
    throw BadResponseError::invalidState(submission.status);
  return *state;
}

SubmissionLog fetchSubmissionLogInfo(const Uuid& id, APITaskManager& taskManager, const HeaderMap& headers) {
  NotaryAPIResult result = getResult(taskManager, submissionsEndpoint(id.lowercased() + "/logs"), headers);
  return SubmissionLog::fromDictionary(successOrThrow(result));
}

// Takes no headers, unlike the other operations, so a caller's API headers are not passed along to
// the log's URL.
NotaryAPIResult downloadSubmissionLog(const std::string& url, const std::optional<std::filesystem::path>& destination,
                                      APITaskManager& taskManager) {
  TaskId id = taskManager.download(url, destination);
  auto parts = platform::urlParts(url);
  // Only the path names the request in an error, which keeps a query string out of the text; a URL
  // that urlParts() cannot split is named whole.
  return finalResult(taskManager, id, "GET " + (parts ? parts->path : url));
}

SubmissionHistory fetchSubmissionHistory(APITaskManager& taskManager, const HeaderMap& headers) {
  NotaryAPIResult result = getResult(taskManager, submissionsEndpoint(), headers);
  return SubmissionHistory::fromDictionary(successOrThrow(result));
}

// A failed request is returned and not thrown, so the caller has to look at isSuccess() itself.
NotaryAPIResult validateCredentials(APITaskManager& taskManager, const HeaderMap& headers) {
  return getResult(taskManager, "test", headers);
}

}  // namespace vouchctl
