#pragma once
// The task table through which every web API call passes: numbers requests,
// authenticates them (exchanging an app-specific password for a service
// token first), retries temporary server errors and wakes the waiting thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "notary_api/notary_api.h"
#include "notary_api/notary_api_task.h"
#include "sys/thread_reaper.h"
#include "util/notification_center.h"

namespace vouchctl {

enum class FollowRetries { no, yes };
// Whether the completion of a task ends the wait for it even while other tasks are pending.
enum class LoopEnding { whenAllTasksComplete, whenThisTaskCompletes };

class APITaskManager {
public:
  // The manager of a command: the shared URL session and apiBaseURL().
  // Throws InsecureBaseURLError for a plain-HTTP base URL of a host that is not a loopback host.
  explicit APITaskManager(std::shared_ptr<const NotaryCredentials> credentials);
  APITaskManager(std::unique_ptr<NotaryAPIProtocol> notaryAPI, std::shared_ptr<const NotaryCredentials> credentials);
  ~APITaskManager();
  APITaskManager(const APITaskManager&) = delete;
  APITaskManager& operator=(const APITaskManager&) = delete;

  // Builds, authenticates and starts a request; returns its new task id (used
  // up even when the request cannot be built). Throws the authentication's error.
  TaskId get(const std::string& endpoint, const QueryParameters& parameters, const HeaderMap& headers,
             LoopEnding loopEnding = LoopEnding::whenAllTasksComplete,
             std::shared_ptr<const NotaryCredentials> credentials = nullptr);
  TaskId post(const std::string& endpoint, const std::string& body, const HeaderMap& headers,
              LoopEnding loopEnding = LoopEnding::whenAllTasksComplete,
              std::shared_ptr<const NotaryCredentials> credentials = nullptr);
  // Starts an unauthenticated GET of a full URL whose body goes to `destination`
  // (standard output when absent). Never throws.
  TaskId download(const std::string& url, std::optional<std::filesystem::path> destination);

  // Requests issued from now on (token exchanges and retries included) end
  // by `deadline` at the latest; none: only by their own time limits.
  void setRequestDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Blocks while any task is pending, until the wait is ended.
  void startLoop();
  // Ends every wait in progress; no effect on a later wait.
  void endLoop();
  // True when the table is not empty and every task is done (has a result and will not be retried).
  bool allTasksComplete() const;
  // A copy of the task; with FollowRetries::yes, the newest attempt of its request.
  std::optional<NotaryAPITask> task(TaskId id, FollowRetries followRetries) const;
  // Once the caller has the result of task `id`: drops what every attempt of its request holds, the
  // request with its credential headers, the reply and the credentials, so that no copy of a password,
  // token or key outlives its use. The ids stay used up.
  void forget(TaskId id);
  // Re-issues a failed task as a new task after min(n², 30) seconds; returns its id.
  // Throws TaskManagerError or the re-authentication's error.
  TaskId retry(const NotaryAPITask& failed);
  // Adds the credentials' headers; an app-specific password is exchanged for a
  // (cached) service token first. Throws the credentials', the exchange's or a TaskManagerError.
  void authenticate(platform::URLRequest& request, const std::shared_ptr<const NotaryCredentials>& credentials,
                    const HeaderMap& extraHeaders);
  // The completion hand-off. Never throws.
  void onRequestCompletion(const platform::Notification& notification);

  const std::shared_ptr<const NotaryCredentials>& credentials() const { return credentials_; }
  NotaryAPIProtocol& notaryAPI() { return *notaryAPI_; }

  // programIdentifier + "." + a random UUID, made once per process.
  static const std::string& completionNotificationName();

private:
  struct Waiter {
    std::optional<TaskId> chainRoot;  // a wait for one request chain, else for the whole table
    bool ended = false;
  };

  NotaryAPICompletion completionFunction(TaskId id) const;
  TaskId nextTaskId();
  // Authenticates a built request, records it under `id` and sends it.
  TaskId issue(TaskId id, NotaryAPITask record, std::optional<platform::URLRequest> request,
               std::shared_ptr<const NotaryCredentials> credentials, const HeaderMap& headers);
  NotaryAPITask newTask(TaskId id, LoopEnding loopEnding, const std::optional<std::string>& endpoint,
                        const HeaderMap& headers) const;
  void wait(std::optional<TaskId> chainRoot);
  void endLoopLocked();
  bool allTasksCompleteLocked() const;
  bool chainCompleteLocked(TaskId root) const;
  const NotaryAPITask* newestLocked(TaskId id) const;
  void retryOnWorker(NotaryAPITask failed);
  void handOff(const platform::Notification& notification);

  std::unique_ptr<NotaryAPIProtocol> notaryAPI_;
  std::shared_ptr<const NotaryCredentials> credentials_;
  std::uint64_t serial_;

  mutable std::mutex mutex_;
  std::condition_variable condition_;
  TaskId currentTaskId_ = 0;
  std::map<TaskId, NotaryAPITask> tasks_;
  std::set<TaskId> done_;  // tasks whose hand-off is over: not to be retried, or retried already
  std::list<Waiter*> waiters_;
  bool shuttingDown_ = false;
  std::optional<std::chrono::steady_clock::time_point> requestDeadline_;
  // The threads that carry out retries. After the members they use, so that
  // its destruction joins them while those are still there.
  platform::ThreadReaper workers_;

  platform::NotificationCenter::Observation observation_;
};

}  // namespace vouchctl
