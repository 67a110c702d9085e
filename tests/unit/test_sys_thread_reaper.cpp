// The reaper that joins the threads their owners let go of: a thread whose flag says it ended at
// the next adoption, the rest when the reaper goes, and never a thread by itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "sys/thread_reaper.h"

using namespace vouchctl::platform;

namespace {

// A thread held until `release` is set, which then marks itself done (and, when `ended` is given, sets it last).
struct HeldThread {
  std::promise<void> release;
  std::atomic<bool> done{false};
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;

  explicit HeldThread(bool setsEndedLast) {
    thread = std::thread([this, setsEndedLast, go = release.get_future()]() mutable {
      go.wait();
      done = true;
      if (setsEndedLast)
        *ended = true;
    });
  }
};

// A thread that ends at once. It keeps no share of its flag, which the reaper holds while it holds the thread.
std::pair<std::thread, std::shared_ptr<std::atomic<bool>>> endingThread() {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  return {std::thread([flag = ended.get()] { *flag = true; }), ended};
}

}  // namespace

TEST(ThreadReaper, AnEndedThreadIsLetGoAtTheNextAdoptionARunningOneIsKept) {
  HeldThread running(true);
  ThreadReaper reaper;  // destroyed first, joining `running` while it is there
  reaper.adopt(std::move(running.thread), running.ended);
  auto [first, firstEnded] = endingThread();
  reaper.adopt(std::move(first), firstEnded);
  while (!*firstEnded)
    std::this_thread::yield();
  EXPECT_EQ(firstEnded.use_count(), 2);  // held until the next adoption
  auto [next, nextEnded] = endingThread();
  reaper.adopt(std::move(next), nextEnded);
  EXPECT_EQ(firstEnded.use_count(), 1);
  EXPECT_EQ(running.ended.use_count(), 2);
  running.release.set_value();
}

TEST(ThreadReaper, AThreadMarkedEndedIsJoinedAtTheNextAdoption) {
  ThreadReaper reaper;
  // Marked ended while it still runs, as a thread that has set its flag is on its way out: the next
  // adoption has to wait for its end.
  HeldThread held(false);
  *held.ended = true;
  reaper.adopt(std::move(held.thread), held.ended);
  std::promise<void> adopting;
  std::atomic<bool> doneWhenAdopted{false};
  std::thread adopter([&] {
    auto [next, ended] = endingThread();
    adopting.set_value();
    reaper.adopt(std::move(next), ended);
    doneWhenAdopted = held.done.load();
  });
  adopting.get_future().wait();
  held.release.set_value();
  adopter.join();
  EXPECT_TRUE(doneWhenAdopted);
}

TEST(ThreadReaper, ARunningThreadIsJoinedAtTheReapersEnd) {
  std::optional<ThreadReaper> reaper(std::in_place);
  HeldThread held(true);
  reaper->adopt(std::move(held.thread), held.ended);
  // Not ended: this adoption leaves it (waiting for it would never return, as it is released below).
  auto [next, ended] = endingThread();
  reaper->adopt(std::move(next), ended);
  EXPECT_FALSE(held.done);
  std::promise<void> destroying;
  std::atomic<bool> doneWhenDestroyed{false};
  std::thread destroyer([&] {
    destroying.set_value();
    reaper.reset();
    doneWhenDestroyed = held.done.load();
  });
  destroying.get_future().wait();
  held.release.set_value();
  destroyer.join();
  EXPECT_TRUE(doneWhenDestroyed);
}

TEST(ThreadReaper, AThreadThatAdoptsIsNeverJoinedByItself) {
  std::promise<std::thread> self;
  std::promise<void> adoptedTwice;
  ThreadReaper reaper;  // destroyed first, joining the thread while what it uses is there
  // Hands its own thread over, as a loop destroyed on its own thread does, marked ended; then adopts
  // again, which must leave it (a join of itself would end the test binary).
  std::thread thread([&, own = self.get_future()]() mutable {
    auto ended = std::make_shared<std::atomic<bool>>(true);
    reaper.adopt(own.get(), ended);
    auto [next, nextEnded] = endingThread();
    reaper.adopt(std::move(next), nextEnded);
    adoptedTwice.set_value();
  });
  self.set_value(std::move(thread));
  EXPECT_EQ(adoptedTwice.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  // The reaper's end joins it.
}
