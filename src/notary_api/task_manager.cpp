/*
 * Runs numbered API requests and lets callers block until these or their retries have finished. A
 * request gets an id and a record in tasks_, and its reply comes back as a notification that
 * handOff() stores in that record. handOff() then marks the task done or has a worker thread send
 * a retry under a new id, linked to the old one. wait() sleeps on condition_ until the awaited
 * tasks are in done_. mutex_ guards these tables and is released before a request is sent, since
 * replies arrive on another thread.
 */
#include "notary_api/task_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "credentials/expiring_cache.h"
#include "credentials/notary_credentials.h"
#include "net/url.h"
#include "notary_api/api_responses.h"
#include "notary_api/task_manager_error.h"
#include "output/lustrel_logger.h"
#include "sys/time_scale_setting.h"
#include "util/constants.h"
#include "util/time_scale.h"
#include "util/uuid.h"

namespace vouchctl {

namespace {

// The object of a completion notification: the result of one task of one manager.
struct TaskCompletion {
  // Every manager observes the same notification name, so the serial tells whose reply this is.
  // Unlike an address, it is not taken over by a later manager.
  std::uint64_t managerSerial;
  NotaryAPITask carrier;
};

std::uint64_t nextManagerSerial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::unique_ptr<NotaryAPIProtocol> sharedSessionAPI() {
  std::string baseURL = apiBaseURL();
  // Credentials travel in headers: plain HTTP may carry them only within the machine.
  if (auto parts = platform::urlParts(baseURL);
      parts && parts->scheme == "http" && !platform::isLoopbackHost(parts->host))
    throw InsecureBaseURLError(baseURL);
  return std::make_unique<NotaryAPI>(platform::URLSession::shared(), baseURL);
}

}  // namespace

const std::string& APITaskManager::completionNotificationName() {
  // Made once per process, so that posters and observers agree on the random part.
  static const std::string name = std::string(programIdentifier) + "." + Uuid::random().uppercased();
  return name;
}

APITaskManager::APITaskManager(std::shared_ptr<const NotaryCredentials> credentials)
    : APITaskManager(sharedSessionAPI(), std::move(credentials)) {}

APITaskManager::APITaskManager(std::unique_ptr<NotaryAPIProtocol> notaryAPI,
                               std::shared_ptr<const NotaryCredentials> credentials)
    : notaryAPI_(std::move(notaryAPI)), credentials_(std::move(credentials)), serial_(nextManagerSerial()) {
  // Registered in the constructor's body, when the members initialised above are ready for the
  // callback.
  observation_ = platform::NotificationCenter::defaultCenter().addObserver(
      completionNotificationName(),
      [this](const platform::Notification& notification) { onRequestCompletion(notification); });
}

APITaskManager::~APITaskManager() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so that retryOnWorker() either has started its thread already or starts
    // none. The waiters must be released before the workers are joined, because a worker may
    // itself be blocked waiting for a token exchange.
    shuttingDown_ = true;
    for (Waiter* waiter : waiters_)
      waiter->ended = true;
  }
  condition_.notify_all();
  // After this no hand-off runs any more, so no new worker can appear; workers_ joins the rest.
  observation_.reset();
}

// Captures the serial and the id but not the manager, so a reply that comes after the manager's
// end touches none of its memory. The carrier holds just the id and the result; handOff() takes
// the rest from the stored record.
NotaryAPICompletion APITaskManager::completionFunction(TaskId id) const {
  return [serial = serial_, id](NotaryAPIResult result) {
    TaskCompletion completion{serial, NotaryAPITask{}};
    completion.carrier.id = id;
    completion.carrier.result = std::move(result);
    platform::NotificationCenter::defaultCenter().post(completionNotificationName(), std::move(completion));
  };
}

TaskId APITaskManager::nextTaskId() {
  std::lock_guard lock(mutex_);
  return ++currentTaskId_;
}

NotaryAPITask APITaskManager::newTask(TaskId id, LoopEnding loopEnding, const std::optional<std::string>& endpoint,
                                      const HeaderMap& headers) const {
  NotaryAPITask task;
  task.id = id;
  task.shouldEndLoop = loopEnding == LoopEnding::whenThisTaskCompletes;
  task.endpoint = endpoint;
  task.extraHeaders = headers;
  return task;
}

TaskId APITaskManager::get(const std::string& endpoint, const QueryParameters& parameters, const HeaderMap& headers,
                           LoopEnding loopEnding, std::shared_ptr<const NotaryCredentials> credentials) {
  // The id is needed before the request is built, because a failure to build it is reported
  // through the completion function for that id.
  TaskId id = nextTaskId();
  return issue(id, newTask(id, loopEnding, endpoint, headers),
               notaryAPI_->makeGETRequest(endpoint, parameters, headers, completionFunction(id)),
               std::move(credentials), headers);
}

TaskId APITaskManager::post(const std::string& endpoint, const std::string& body, const HeaderMap& headers,
                            LoopEnding loopEnding, std::shared_ptr<const NotaryCredentials> credentials) {
  TaskId id = nextTaskId();
  return issue(id, newTask(id, loopEnding, endpoint, headers),
               notaryAPI_->makePOSTRequest(endpoint, body, headers, completionFunction(id)), std::move(credentials),
               headers);
}

TaskId APITaskManager::issue(TaskId id, NotaryAPITask record, std::optional<platform::URLRequest> request,
                             std::shared_ptr<const NotaryCredentials> credentials, const HeaderMap& headers) {
  // A request that cannot be built has already completed with its error; the id stays used up.
  if (!request)
    return id;
  // The token exchange passes its own basic credentials; other requests use the manager's. The
  // record keeps the choice for a retry.
  record.credentials = credentials ? std::move(credentials) : credentials_;
  {
    std::lock_guard lock(mutex_);
    request->deadline = requestDeadline_;
  }
  // May block for a token exchange or throw. It runs before the record is stored, so a failure
  // here leaves no pending task behind that would keep a wait from ending.
  authenticate(*request, record.credentials, headers);
  record.request = *request;
  {
    std::lock_guard lock(mutex_);
    // Must come before send(): the reply may arrive at once, and handOff() drops a reply whose id
    // is not in the table.
    tasks_[id] = record;
  }
  notaryAPI_->send(*request, std::chrono::milliseconds(0), completionFunction(id));
  return id;
}

TaskId APITaskManager::download(const std::string& url, std::optional<std::filesystem::path> destination) {
  TaskId id = nextTaskId();
  NotaryAPITask record = newTask(id, LoopEnding::whenAllTasksComplete, std::nullopt, {});
  record.downloadDestinationURL = destination;
  // Makes retry() send the request again without authenticating it.
  record.isUnauthenticatedDownload = true;
  platform::URLRequest request = notaryAPI_->makeDownloadRequest(url);
  {
    std::lock_guard lock(mutex_);
    request.deadline = requestDeadline_;
    record.request = request;
    tasks_[id] = record;
  }
  notaryAPI_->sendDownload(request, std::move(destination), std::chrono::milliseconds(0), completionFunction(id));
  return id;
}

// App-specific passwords are exchanged for a token, which is cached per team and account; other
// credentials are applied directly, and null leaves the request as it is. The caller must not hold
// mutex_, because the exchange issues a request and waits for it.
void APITaskManager::authenticate(platform::URLRequest& request,
                                  const std::shared_ptr<const NotaryCredentials>& credentials,
                                  const HeaderMap& extraHeaders) {
  const auto* asp = dynamic_cast<const appSpecificPasswordCredentials*>(credentials.get());
  if (!asp) {
    if (credentials)
      credentials->authenticate(request);
    return;
  }
  const std::string key = asp->teamId + ":" + asp->corvaneId;
  std::optional<std::string> token = ExpiringCache::get(key);
  if (token) {
    loggers::authentication().debug("Using cached token value for app-specific password request: " + key);
  } else {
    loggers::authentication().debug("Delaying current request to refresh app-specific password token.");
    // The exchange goes through get() and so through this method again. Passing the app-specific
    // credentials there would start another exchange without end.
    auto basic = std::make_shared<basicAuthenticationCredentials>(asp->corvaneId, asp->password, asp->teamId,
                                                                  "appSpecificPassword");
    TaskId aspId = get("asp", {}, extraHeaders, LoopEnding::whenThisTaskCompletes, basic);
    wait(aspId);
    // The exchange may have been retried under another id, so the result is read from the newest
    // attempt.
    auto exchange = task(aspId, FollowRetries::yes);
    if (!exchange || !exchange->result)
      throw TaskManagerError::missingTaskManagerTask(aspId, "asp");
    if (!exchange->result->isSuccess())
      throw exchange->result->error();
    token = AppSpecificPasswordResponse::fromDictionary(exchange->result->dictionary()).token;
    // Drops the exchange's request, reply and credentials, so that the password and token do not
    // stay in the task table. The token has been copied out by now.
    forget(aspId);
    loggers::authentication().info("Caching retrieved app-specific password token. ID: " + key +
                                   ", token: " + privateText("String"));
    // The expiry is an absolute time in Unix seconds: a token stored at 1000 expires at 4600.
    ExpiringCache::set(key, *token, unixSeconds() + 3600);
  }
  webServicesTokenCredentials(asp->corvaneId, *token, asp->teamId, "appSpecificPassword").authenticate(request);
}

void APITaskManager::onRequestCompletion(const platform::Notification& notification) {
  try {
    handOff(notification);
  } catch (const std::bad_alloc&) {
    // Copying a large reply into the table ran out of memory: the task ends with that failure, so that
    // the waiting command reports it instead of waiting on.
    const auto* completion = std::any_cast<TaskCompletion>(&notification.object);
    {
      std::lock_guard lock(mutex_);
      if (completion && completion->managerSerial == serial_) {
        auto found = tasks_.find(completion->carrier.id);
        if (found != tasks_.end()) {
          found->second.result =
              NotaryAPIResult::failure(NotaryAPIError::httpError(std::nullopt, platform::URLError::outOfMemory()));
          // Needed as well as the result, because wait() looks at done_ and not at the results.
          done_.insert(found->first);
        }
      }
      endLoopLocked();
    }
    condition_.notify_all();
  }
}

void APITaskManager::handOff(const platform::Notification& notification) {
  const auto* completion = std::any_cast<TaskCompletion>(&notification.object);
  // Failures of the hand-off cannot be raised to the poster: the wait is
  // ended instead, and the waiting operation reports the missing result.
  if (!completion) {
    endLoop();
    return;
  }
  // A reply for another manager is ignored without ending this one's waits.
  if (completion->managerSerial != serial_)
    return;
  const NotaryAPITask& carrier = completion->carrier;
  const std::string idText = std::to_string(carrier.id);
  NotaryAPITask updated;
  {
    std::lock_guard lock(mutex_);
    auto found = tasks_.find(carrier.id);
    // The last condition turns away a second completion of a task, so the first stored result
    // stands.
    if (found == tasks_.end() || !carrier.result || found->second.result) {
      // An unknown id (a request that could not be built), or no result.
      endLoopLocked();
      condition_.notify_all();
      return;
    }
  }
  if (carrier.result->isSuccess())
    loggers::taskmanager().debug("Completed Task with ID " + idText + " has received a parsable response.");
  else
    loggers::taskmanager().error("Completed Task with ID " + idText + " has encountered an error.");
  {
    std::lock_guard lock(mutex_);
    // The lock was released in between, so the record is looked up again. Records are emptied by
    // forget() but not erased, so at() finds it.
    auto& stored = tasks_.at(carrier.id);
    stored.result = carrier.result;
    updated = stored;
  }
  // Controllers are arbitrary callbacks, so they get a copy and run without the mutex; one
  // controller that agrees is enough.
  bool wantsRetry = std::any_of(updated.retryControllers.begin(), updated.retryControllers.end(),
                                [&](const NotaryAPITask::RetryController& controller) { return controller(updated); });
  if (wantsRetry) {
    // With maxAttempts at 3, attempts 1 and 2 may be retried (2 <= 3, 3 <= 3), while attempt 3 is
    // final (4 > 3).
    if (updated.attemptNum + 1 <= updated.maxAttempts) {
      // Only the newest attempt's result is ever read. A superseded reply is let go of here, so that the
      // carrier frees it on this thread, whose heap the next reply reuses.
      {
        std::lock_guard lock(mutex_);
        tasks_.at(updated.id).result.reset();
      }
      updated.result.reset();
      // The task is not in done_ yet. retry() adds it together with its successor, so a waiter
      // does not take the chain for finished in between.
      retryOnWorker(std::move(updated));
      return;
    }
    loggers::taskmanager().info("Task has exhausted all " + std::to_string(updated.maxAttempts) + " retry attempts.");
  }
  {
    std::lock_guard lock(mutex_);
    done_.insert(updated.id);
    if (updated.shouldEndLoop || allTasksCompleteLocked())
      loggers::taskmanager().debug("Ending Task Manager loop.");
  }
  condition_.notify_all();
}

void APITaskManager::retryOnWorker(NotaryAPITask failed) {
  // The re-authentication of a retry may have to exchange a token and wait
  // for that exchange, whose completion arrives on the callback thread that
  // runs this hand-off: so the retry is carried out on a thread of its own.
  std::lock_guard lock(mutex_);
  if (shuttingDown_)
    return;
  // Shared by the thread and workers_, so the flag lives until both have let go of it.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, finished, failed = std::move(failed)] {
    // An exception that leaves a thread function terminates the process. It is logged instead, and
    // the waits are ended because no reply will come for this chain.
    try {
      retry(failed);
    } catch (const std::exception& error) {
      loggers::taskmanager().error("Retry of task with ID " + std::to_string(failed.id) + " failed: " +
                                   errorText(error, LustrelFakePrivacy::automatic, RecoverySuggestion::omitted));
      endLoop();
    }
    finished->store(true);
  });
  // Threads of earlier retries that have ended are joined here, so that a long wait keeps none.
  workers_.adopt(std::move(thread), std::move(finished));
}

TaskId APITaskManager::retry(const NotaryAPITask& failed) {
  const std::string failedId = std::to_string(failed.id);
  if (!failed.request) {
    loggers::taskmanager().debug("Task with ID " + failedId + " does not have a retriable request.");
    throw TaskManagerError::missingTaskManagerRetriableRequest("Task ID: " + failedId +
                                                               ", Endpoint: " + failed.endpoint.value_or("nil"));
  }
  // The copy carries over the request with its original deadline, the endpoint, the retry
  // controllers and shouldEndLoop; the fields that belong to a single attempt are set anew below.
  NotaryAPITask next = failed;
  {
    std::lock_guard lock(mutex_);
    next.id = ++currentTaskId_;
  }
  next.result.reset();
  next.attemptNum = failed.attemptNum + 1;
  next.retryOfTaskId = failed.id;
  next.retriedAsTaskId.reset();
  {
    std::lock_guard lock(mutex_);
    // Linking, adding and marking done happen under one lock. A waiter therefore sees either the
    // old attempt unfinished or the new one pending, never a chain that seems complete.
    tasks_[failed.id].retriedAsTaskId = next.id;
    tasks_[next.id] = next;
    done_.insert(failed.id);
  }
  // The delay is the square of the attempt number in seconds, before any time scale: 4 for attempt
  // 2, 9 for attempt 3, and capped at 30 from attempt 6 on.
  auto delay = platform::scaledLimit(
      std::chrono::seconds(std::min<std::int64_t>(next.attemptNum * next.attemptNum, 30)), platform::timeScale());
  loggers::taskmanager().debug("Task with ID " + failedId + " will be retried as new task with ID " +
                               std::to_string(next.id) + " after a delay of " + platform::secondsText(delay) +
                               " seconds.");
  if (!next.isUnauthenticatedDownload) {
    platform::URLRequest request = *next.request;
    // Authenticates again, because a cached token may have expired since the failed attempt.
    authenticate(request, failed.credentials ? failed.credentials : credentials_, next.extraHeaders);
    notaryAPI_->send(request, delay, completionFunction(next.id));
  } else {
    notaryAPI_->sendDownload(*next.request, next.downloadDestinationURL, delay, completionFunction(next.id));
  }
  return next.id;
}

bool APITaskManager::allTasksComplete() const {
  std::lock_guard lock(mutex_);
  return allTasksCompleteLocked();
}

// False for an empty table, so wait() has to handle that case itself. done_ holds only ids that
// are in tasks_, so equal sizes mean that every task is done.
bool APITaskManager::allTasksCompleteLocked() const { return !tasks_.empty() && done_.size() == tasks_.size(); }

// Follows the retry links: if 4 was retried as 5 and 5 as 7, the newest attempt of 4 is 7. The
// caller must hold mutex_ for as long as it uses the pointer.
const NotaryAPITask* APITaskManager::newestLocked(TaskId id) const {
  auto found = tasks_.find(id);
  if (found == tasks_.end())
    return nullptr;
  const NotaryAPITask* current = &found->second;
  while (current->retriedAsTaskId) {
    auto next = tasks_.find(*current->retriedAsTaskId);
    if (next == tasks_.end())
      break;
    current = &next->second;
  }
  return current;
}

bool APITaskManager::chainCompleteLocked(TaskId root) const {
  const NotaryAPITask* newest = newestLocked(root);
  // An unknown id counts as complete: a request that could not be built has no record and will get
  // no further reply, so waiting for it would not end.
  return !newest || done_.count(newest->id) > 0;
}

void APITaskManager::wait(std::optional<TaskId> chainRoot) {
  std::unique_lock lock(mutex_);
  if (shuttingDown_)
    return;
  if (chainRoot) {
    // The reply may have come before the wait began, so this is checked before sleeping.
    if (chainCompleteLocked(*chainRoot))
      return;
  } else {
    if (allTasksCompleteLocked()) {
      loggers::taskmanager().debug("Tasks already complete. Not initiating run loop.");
      return;
    }
    if (tasks_.empty())
      return;
  }
  loggers::taskmanager().debug("Starting Task Manager loop to wait for asynchronous HTTP calls.");
  Waiter waiter{chainRoot};
  // The list points at a local variable, so the waiter must be taken out again, under the lock,
  // before this method returns.
  waiters_.push_back(&waiter);
  // Each waiter waits for its own condition, so the end of a token exchange
  // nested in a retry never ends the command's wait for the retried request.
  condition_.wait(lock, [&] {
    // ended lets endLoop() break off a wait whose tasks cannot complete; the caller then finds no
    // result in the record.
    return waiter.ended || shuttingDown_ || (chainRoot ? chainCompleteLocked(*chainRoot) : allTasksCompleteLocked());
  });
  waiters_.remove(&waiter);
}

// Applies to requests issued from now on; those already sent and their retries keep the deadline
// they were given.
void APITaskManager::setRequestDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lock(mutex_);
  requestDeadline_ = deadline;
}

void APITaskManager::startLoop() { wait(std::nullopt); }

void APITaskManager::endLoop() {
  {
    std::lock_guard lock(mutex_);
    endLoopLocked();
  }
  condition_.notify_all();
}

// Ends only the waits now in the list, not later ones. The caller holds mutex_ and must notify
// condition_ afterwards, or the waiters sleep on.
void APITaskManager::endLoopLocked() {
  loggers::taskmanager().debug("Ending Task Manager loop.");
  for (Waiter* waiter : waiters_)
    waiter->ended = true;
}

void APITaskManager::forget(TaskId id) {
  std::lock_guard lock(mutex_);
  // Walks the whole retry chain and empties the records but keeps them, with their links and done_
  // entries, so the completion count still adds up.
  for (auto found = tasks_.find(id); found != tasks_.end();) {
    NotaryAPITask& attempt = found->second;
    attempt.request.reset();
    attempt.result.reset();
    attempt.credentials.reset();
    found = attempt.retriedAsTaskId ? tasks_.find(*attempt.retriedAsTaskId) : tasks_.end();
  }
}

// Returns a copy that the caller can read without the lock; the reply's dictionary is shared and
// not duplicated. An unknown id gives nothing, while a pending task comes back without a result.
std::optional<NotaryAPITask> APITaskManager::task(TaskId id, FollowRetries followRetries) const {
  std::lock_guard lock(mutex_);
  if (followRetries == FollowRetries::yes) {
    const NotaryAPITask* newest = newestLocked(id);
    if (!newest)
      return std::nullopt;
    return *newest;
  }
  auto found = tasks_.find(id);
  if (found == tasks_.end())
    return std::nullopt;
  return found->second;
}

}  // namespace vouchctl
