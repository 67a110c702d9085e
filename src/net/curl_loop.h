#pragma once
// One event loop over a libcurl multi handle: a thread of its own that runs
// tasks posted from any thread, timers, and the transfers of easy handles,
// whose completions run on that thread. The loop owns its thread and joins it.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "net/transport_result.h"
#include "util/error.h"

namespace vouchctl::platform {

class ConnectionSockets;
// libcurl's easy handle (its CURL), named here so that the loop's users need not see libcurl.
using CurlEasy = void;

// The loop could not be set up; the text says what libcurl refused.
class CurlLoopError : public LocalizedError {
public:
  explicit CurlLoopError(const std::string& text) : LocalizedError(text) {}
};

class CurlLoop {
public:
  using Task = std::function<void()>;
  // Receives libcurl's result of the transfer; the handle is already out of the multi handle.
  using Completion = std::function<void(TransportResult result)>;
  using TimerId = std::uint64_t;

  struct Options {
    long maxHostConnections = 0;  // connections to one host at once; 0 for libcurl's default, no limit
    long maxConnects = 0;         // idle connections kept for reuse; 0 for libcurl's default
    // Receives, on the loop thread, what a task, a timer or a completion threw. Without it such an
    // exception is dropped.
    std::function<void(std::exception_ptr)> onError;
  };

  // Starts the thread. Throws CurlLoopError when libcurl cannot make a multi handle, and
  // std::system_error when no thread can be started.
  explicit CurlLoop(Options options);
  CurlLoop() : CurlLoop(Options{}) {}
  // stop(). Destroyed on its own thread (inside a task or completion), it drops what is pending at
  // once, and the thread is joined later, at the latest when the program exits.
  ~CurlLoop();
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  // Runs `task` on the loop thread, after the tasks posted before it. From any thread.
  void post(Task task);
  // Runs `task` on the loop thread `delay` from now, without any thread sleeping. From any thread.
  TimerId after(std::chrono::milliseconds delay, Task task);
  // A timer that has not fired yet never fires; others are left alone. From any thread.
  void cancel(TimerId timer);

  // Hands `easy` to libcurl; `completion` runs once it finished. Loop thread only. False when
  // libcurl refuses the handle (the completion is then dropped).
  bool add(CurlEasy* easy, Completion completion);
  // Takes `easy` out of the loop without running its completion. Loop thread only.
  void remove(CurlEasy* easy);
  // The sockets of the connections of the handles that ConnectionSockets::track() was given; they
  // live as long as the multi handle. Loop thread only.
  ConnectionSockets& connections();

  bool isLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs the tasks posted so far, ends the loop and joins the thread; transfers still running are
  // taken out and their completions dropped, timers not yet due are dropped. Safe to call more
  // than once; from the loop thread it behaves as the destructor there does.
  void stop();

  struct State;

private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vouchctl::platform
