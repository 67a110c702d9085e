#include "net/curl_loop.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/connection_sockets.h"
#include "net/curl_global.h"
#include "sys/thread_reaper.h"

namespace vouchctl::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The threads of loops destroyed from their own thread, which cannot join themselves: each is
// joined once it has ended, by the next loop handed over or when the program exits.
ThreadReaper& loopReaper() {
  static ThreadReaper reaper;
  return reaper;
}

}  // namespace

struct CurlLoop::State {
  struct Global {
    Global() { initializeCurlWipingFreedMemory(); }
    ~Global() { curl_global_cleanup(); }
  } global;
  // ~State's cleanup of the multi handle closes the connections it kept through this.
  ConnectionSockets connections;
  CURLM* multi = nullptr;
  std::function<void(std::exception_ptr)> onError;
  // Set as the thread's last act, so that the reaper joins it without waiting.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  std::mutex mutex;
  std::vector<Task> posted;                                      // guarded by mutex
  std::map<std::pair<Clock::time_point, TimerId>, Task> timers;  // guarded by mutex
  std::unordered_map<TimerId, Clock::time_point> timerDue;       // guarded by mutex
  TimerId lastTimer = 0;                                         // guarded by mutex
  bool stopRequested = false;                                    // guarded by mutex
  // The owner is gone (destroyed from the loop thread): nothing more runs.
  std::atomic<bool> abandoned{false};
  std::map<CURL*, Completion> active;  // loop thread only

  ~State() {
    if (multi)
      curl_multi_cleanup(multi);
  }

  void invoke(const std::function<void()>& call) {
    try {
      call();
    } catch (...) {
      if (onError && !abandoned)
        onError(std::current_exception());
    }
  }

  void run() {
    for (;;) {
      try {
        if (!round())
          break;
      } catch (const std::bad_alloc&) {
        // Nothing is lost: what could not be moved on is taken up again in a later round.
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
      }
    }
    dropPending();
  }

  // One round: posted tasks, due timers, libcurl's work, then a wait. False once the loop ends.
  bool round() {
    std::vector<Task> tasks;
    bool stop;
    {
      std::lock_guard lock(mutex);
      tasks.swap(posted);
      stop = stopRequested;
    }
    for (auto& task : tasks) {
      invoke(task);
      if (abandoned)
        return false;
    }
    if (stop)
      return false;
    // One timer at a time, so that a timer cancelled by an earlier one does not fire.
    auto now = Clock::now();
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex);
        auto first = timers.begin();
        if (first == timers.end() || first->first.first > now)
          break;
        task = std::move(first->second);
        timerDue.erase(first->first.second);
        timers.erase(first);
      }
      invoke(task);
      if (abandoned)
        return false;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE)
        continue;
      CURL* easy = message->easy_handle;
      CURLcode result = message->data.result;
      auto found = active.find(easy);
      if (found == active.end())
        continue;
      Completion completion = std::move(found->second);
      active.erase(found);
      curl_multi_remove_handle(multi, easy);
      invoke([&] { completion(TransportResult(result)); });
      if (abandoned)
        return false;
    }
    long wait = 1000;
    {
      std::lock_guard lock(mutex);
      if (!posted.empty() || stopRequested)
        wait = 0;
      if (!timers.empty()) {
        auto until = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first.first - Clock::now()).count();
        wait = std::min<long>(wait, static_cast<long>(std::max<long long>(until, 0)));
      }
    }
    long curlTimeout = -1;
    curl_multi_timeout(multi, &curlTimeout);
    if (curlTimeout >= 0)
      wait = std::min(wait, curlTimeout);
    if (wait > 0)
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    return true;
  }

  // Takes every transfer out of libcurl and drops what waits; loop thread only. The dropped
  // functions are destroyed outside the lock, since destroying them may post or cancel.
  void dropPending() {
    std::map<CURL*, Completion> transfers;
    transfers.swap(active);
    for (auto& [easy, completion] : transfers)
      curl_multi_remove_handle(multi, easy);
    std::vector<Task> tasks;
    std::map<std::pair<Clock::time_point, TimerId>, Task> due;
    {
      std::lock_guard lock(mutex);
      tasks.swap(posted);
      due.swap(timers);
      timerDue.clear();
    }
  }
};

CurlLoop::CurlLoop(Options options) : state_(std::make_shared<State>()) {
  // First, so that the reaper outlives every loop that may hand it a thread.
  loopReaper();
  state_->multi = curl_multi_init();
  if (!state_->multi)
    throw CurlLoopError("libcurl could not create a multi handle.");
  if (options.maxHostConnections > 0)
    curl_multi_setopt(state_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.maxHostConnections);
  if (options.maxConnects > 0)
    curl_multi_setopt(state_->multi, CURLMOPT_MAXCONNECTS, options.maxConnects);
  state_->onError = std::move(options.onError);
  // The thread holds the state itself, which so outlives this object when it is destroyed from the thread.
  thread_ = std::thread([state = state_] {
    state->run();
    *state->ended = true;
  });
}

CurlLoop::~CurlLoop() { stop(); }

// post() and after() touch only their own reference to the state once the task is queued: the task
// may run at once and destroy this loop.
void CurlLoop::post(Task task) {
  const auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    state->posted.push_back(std::move(task));
  }
  curl_multi_wakeup(state->multi);
}

CurlLoop::TimerId CurlLoop::after(std::chrono::milliseconds delay, Task task) {
  const auto state = state_;
  TimerId id;
  {
    std::lock_guard lock(state->mutex);
    id = ++state->lastTimer;
    auto due = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
    state->timers.emplace(std::make_pair(due, id), std::move(task));
    state->timerDue.emplace(id, due);
  }
  curl_multi_wakeup(state->multi);
  return id;
}

void CurlLoop::cancel(TimerId timer) {
  Task dropped;
  std::lock_guard lock(state_->mutex);
  auto found = state_->timerDue.find(timer);
  if (found == state_->timerDue.end())
    return;
  auto entry = state_->timers.find(std::make_pair(found->second, timer));
  state_->timerDue.erase(found);
  if (entry != state_->timers.end()) {
    dropped = std::move(entry->second);
    state_->timers.erase(entry);
  }
  // `dropped` is destroyed after the lock is released (declared first).
}

bool CurlLoop::add(CurlEasy* easy, Completion completion) {
  if (!state_->active.try_emplace(easy, std::move(completion)).second)
    return false;
  if (curl_multi_add_handle(state_->multi, easy) != CURLM_OK) {
    state_->active.erase(easy);
    return false;
  }
  return true;
}

void CurlLoop::remove(CurlEasy* easy) {
  auto found = state_->active.find(easy);
  if (found == state_->active.end())
    return;
  Completion dropped = std::move(found->second);
  state_->active.erase(found);
  curl_multi_remove_handle(state_->multi, easy);
}

ConnectionSockets& CurlLoop::connections() { return state_->connections; }

void CurlLoop::stop() {
  if (!thread_.joinable())
    return;
  if (isLoopThread()) {
    state_->abandoned = true;
    state_->dropPending();
    loopReaper().adopt(std::move(thread_), state_->ended);
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->stopRequested = true;
  }
  curl_multi_wakeup(state_->multi);
  thread_.join();
}

}  // namespace vouchctl::platform
