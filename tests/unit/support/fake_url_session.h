/*
 * Hands a request from the thread that resumes it to the callback thread, which answers it.
 * dataTask() only builds a Task; its first resume() goes through enqueue() into queue_, and run()
 * takes the entries off in order and calls each completion. mutex_ guards queue_, sent_ and
 * stopping_. The session must outlive every resume() of its tasks, which hold a plain pointer to
 * it, and must not be destroyed on the callback thread, which the destructor joins.
 */
#pragma once
// A substitute URL session for unit tests: answers each request from a script
// on one callback thread of its own, at once, and records the delay it was
// asked to wait, so that retries are tested without real waiting.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/url_session.h"

namespace vouchctl::testing {

struct FakeReply {
  long status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;
  // Reaches the completion as it stands: beside a response, or alone when noResponse is set.
  std::optional<platform::URLError> error;
  bool noResponse = false;  // a transport failure without any reply
};

struct SentRequest {
  platform::URLRequest request;
  std::chrono::milliseconds delay;
  std::thread::id resumedOn;
};

class FakeURLSession : public platform::Session, public std::enable_shared_from_this<FakeURLSession> {
public:
  using Script = std::function<FakeReply(const platform::URLRequest&)>;

  explicit FakeURLSession(Script script) : script_(std::move(script)) {
    // Started in the constructor's body, when all members that run() uses are already built.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeURLSession() override {
    {
      std::lock_guard lock(mutex_);
      // run() returns only once the queue is empty, so requests queued before this are still
      // answered before join() returns.
      stopping_ = true;
    }
    condition_.notify_all();
    thread_.join();
  }

  std::shared_ptr<platform::DataTask> dataTask(const platform::URLRequest& request,
                                               platform::DataTaskCompletion completion) override {
    return std::make_shared<Task>(this, request, std::move(completion));
  }

  std::vector<SentRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::thread::id callbackThread() const { return thread_.get_id(); }

private:
  struct Task : platform::DataTask {
    Task(FakeURLSession* session, platform::URLRequest request, platform::DataTaskCompletion completion)
        : session(session), request(std::move(request)), completion(std::move(completion)) {}
    void resume(std::chrono::milliseconds delay) override {
      // The first call moves the completion out, so a second one would queue an empty function.
      if (resumed)
        return;
      resumed = true;
      session->enqueue(request, delay, std::move(completion));
    }
    FakeURLSession* session;
    platform::URLRequest request;
    platform::DataTaskCompletion completion;
    bool resumed = false;
  };

  void enqueue(const platform::URLRequest& request, std::chrono::milliseconds delay,
               platform::DataTaskCompletion completion) {
    {
      std::lock_guard lock(mutex_);
      // Recorded under the same lock as the queue entry, so a completion already finds its own
      // request in sent().
      sent_.push_back({request, delay, std::this_thread::get_id()});
      queue_.emplace_back(request, std::move(completion));
    }
    condition_.notify_all();
  }

  void run() {
    while (true) {
      std::pair<platform::URLRequest, platform::DataTaskCompletion> next;
      {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
          return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      // The mutex is free from here on, so the script and the completion may call sent() or resume
      // another task; with it held, both would deadlock.
      FakeReply reply = script_(next.first);
      std::optional<platform::HTTPURLResponse> response;
      std::optional<std::string> body;
      if (!reply.noResponse) {
        response = platform::HTTPURLResponse{reply.status, next.first.url, reply.headers};
        body = reply.body;
      }
      next.second(body, response, reply.error);
    }
  }

  Script script_;
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::pair<platform::URLRequest, platform::DataTaskCompletion>> queue_;
  std::vector<SentRequest> sent_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vouchctl::testing
