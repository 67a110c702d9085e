#include "sys/thread_reaper.h"

#include <utility>

namespace vouchctl::platform {

ThreadReaper::~ThreadReaper() {
  std::vector<Adopted> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (Adopted& adopted : threads) {
    if (adopted.thread.get_id() == std::this_thread::get_id())
      adopted.thread.detach();
    else
      adopted.thread.join();
  }
}

void ThreadReaper::adopt(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->ended->load() && it->thread.get_id() != std::this_thread::get_id()) {
        finished.push_back(std::move(it->thread));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.push_back(Adopted{std::move(thread), std::move(ended)});
  }
  // Outside the lock: a thread that has set its flag may still be on its way out.
  for (std::thread& done : finished)
    done.join();
}

}  // namespace vouchctl::platform
