#pragma once
// Joins the threads that their owner lets go of while they still run, or from
// the thread itself, where the owner cannot join them.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vouchctl::platform {

// Holds threads until they can be joined, so that none is ever detached. Each
// thread comes with a flag that it sets as its last act: a thread whose flag is
// set is joined at the next adoption, and the reaper's destruction joins the
// rest, waiting for those still running. A thread is never joined by itself:
// the thread that adopts is left for a later adoption.
class ThreadReaper {
public:
  ThreadReaper() = default;
  // Joins every thread held. Only a held thread that destroys the reaper
  // itself, which cannot be joined, is detached.
  ~ThreadReaper();
  ThreadReaper(const ThreadReaper&) = delete;
  ThreadReaper& operator=(const ThreadReaper&) = delete;

  // Takes `thread` over, and joins the threads held before whose flag is set.
  // From any thread, also from `thread` itself.
  void adopt(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended);

private:
  struct Adopted {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> ended;
  };
  std::mutex mutex_;
  std::vector<Adopted> threads_;  // guarded by mutex_
};

}  // namespace vouchctl::platform
