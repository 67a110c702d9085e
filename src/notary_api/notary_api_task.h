#pragma once
// One numbered request of a task manager, copied by value.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/url_request.h"
#include "notary_api/notary_api.h"
#include "notary_api/notary_api_result.h"

namespace vouchctl {

class NotaryCredentials;

using TaskId = std::int64_t;

struct NotaryAPITask {
  using RetryController = std::function<bool(const NotaryAPITask&)>;

  TaskId id = 0;
  // When this task completes and is not retried, the wait for it ends even
  // if other tasks are pending: true only for the token exchange.
  bool shouldEndLoop = false;
  std::optional<std::string> endpoint;  // absent for downloads
  std::optional<platform::URLRequest> request;
  std::optional<NotaryAPIResult> result;  // absent while pending
  HeaderMap extraHeaders;
  std::int64_t attemptNum = 1;
  std::int64_t maxAttempts = 3;
  std::optional<TaskId> retryOfTaskId;
  std::optional<TaskId> retriedAsTaskId;
  std::vector<RetryController> retryControllers{&NotaryAPITask::isRetriable};
  std::shared_ptr<const NotaryCredentials> credentials;  // absent for downloads
  std::optional<std::filesystem::path> downloadDestinationURL;
  bool isUnauthenticatedDownload = false;

  // The default retry controller: a temporary server error (429, 500 to 504).
  static bool isRetriable(const NotaryAPITask& task);
};

inline constexpr long retriableStatusCodes[] = {429, 500, 501, 502, 503, 504};

}  // namespace vouchctl
