// The libcurl event loop: tasks, timers and transfers on its one thread, and the join at its end.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/curl_loop.h"
#include "unit/support/loopback_listener.h"

using namespace vouchctl::platform;
using namespace std::chrono_literals;

namespace {

// An easy handle for `url` that is never sent anything back in time.
CURL* easyFor(const std::string& url) {
  // libcurl copies string options, so the handle does not need `url` after this returns. The
  // caller owns the handle and frees it once the loop has let go of it.
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Transfers run on the loop's thread, while signals concern the whole process, so libcurl is
  // told not to use them for timeouts.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // The asterisk matches every host, so a proxy set in the environment cannot take the loopback
  // request elsewhere.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  return easy;
}

}  // namespace

TEST(CurlLoop, PostedTasksRunInOrderOnTheLoopThread) {
  CurlLoop loop;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> done;
  for (int i = 0; i < 50; ++i)
    loop.post([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      EXPECT_TRUE(loop.isLoopThread());
      // If the tasks ran out of order, this would signal early and the size or order checks below
      // would fail.
      if (i == 49)
        done.set_value();
    });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  // Task 49 sets the promise while it still holds the mutex, so locking here waits until it has
  // finished with the vectors.
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads[i], threads[0]);
  }
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_FALSE(loop.isLoopThread());
}

TEST(CurlLoop, ATimerFiresAfterItsDelayAndACancelledOneNever) {
  CurlLoop loop;
  auto start = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::time_point> fired;
  std::atomic<int> cancelledRuns{0}, firings{0};
  loop.after(150ms, [&] {
    // A promise can be set once, and a second firing would throw on the loop thread. The counter
    // prevents that and still records the extra firing for the check at the end.
    if (++firings == 1)
      fired.set_value(std::chrono::steady_clock::now());
  });
  auto early = loop.after(50ms, [&] { ++cancelledRuns; });
  loop.cancel(early);
  // A timer cancelled by one due at the same time does not fire either.
  CurlLoop::TimerId sameTime = 0;
  // The second timer's id exists only after `after` returns, when the first timer may already be
  // due. The future makes the first callback wait for the id to be written before it reads it.
  std::promise<void> sameTimeKnown;
  auto known = sameTimeKnown.get_future().share();
  loop.after(20ms, [&, known] {
    known.wait();
    loop.cancel(sameTime);
  });
  sameTime = loop.after(20ms, [&] { ++cancelledRuns; });
  sameTimeKnown.set_value();
  auto at = fired.get_future();
  ASSERT_EQ(at.wait_for(10s), std::future_status::ready);
  EXPECT_GE(at.get() - start, 150ms);
  // Nothing fires twice or late.
  std::promise<void> later;
  // Queued after the 150 ms timer has fired, this one ends well past the 20 ms and 50 ms due
  // times, so a stray run would show in the counters.
  loop.after(100ms, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cancelledRuns, 0);
  EXPECT_EQ(firings, 1);
}

TEST(CurlLoop, ACompletionRunsOnTheLoopThreadWithTheResult) {
  auto listener = test_support::listenOnLoopback();
  int port = listener.port;
  close(listener.fd);  // nothing listens there any more
  CurlLoop loop;
  CURL* easy = easyFor(test_support::loopbackURL(port, "/"));
  std::promise<std::pair<int, bool>> outcome;
  loop.post([&] {
    ASSERT_TRUE(loop.add(easy, [&](TransportResult result) {
      outcome.set_value({result.code(), loop.isLoopThread()});
    }));
  });
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto [result, onLoopThread] = future.get();
  EXPECT_EQ(result, CURLE_COULDNT_CONNECT);
  EXPECT_TRUE(onLoopThread);
  curl_easy_cleanup(easy);
}

TEST(CurlLoop, DestructionRunsPostedTasksJoinsAndDropsTheRest) {
  // The server takes the connection in (the backlog) and never answers.
  auto listener = test_support::listenOnLoopback();
  CURL* easy = easyFor(test_support::loopbackURL(listener.port, "/"));
  // Each closure that captures `held` adds one to its count, so a count of 1 at the end shows that
  // the closures were destroyed, not merely left unrun.
  auto held = std::make_shared<int>(0);
  std::atomic<bool> completed{false}, timerRan{false}, slowTaskDone{false};
  std::thread::id loopThread;
  {
    CurlLoop loop;
    std::promise<void> added;
    loop.post([&] {
      loopThread = std::this_thread::get_id();
      loop.add(easy, [&, held](TransportResult) { completed = true; });
      added.set_value();
    });
    added.get_future().wait();
    loop.after(1h, [&, held] { timerRan = true; });
    // The sleep keeps this task unfinished while the scope ends; the flag is set afterwards only
    // if the destructor waited for it.
    loop.post([&] {
      std::this_thread::sleep_for(100ms);
      slowTaskDone = true;
    });
  }
  EXPECT_TRUE(slowTaskDone);
  EXPECT_FALSE(completed);
  EXPECT_FALSE(timerRan);
  // The completion and the timer were dropped, and the handle is out of libcurl.
  EXPECT_EQ(held.use_count(), 1);
  curl_easy_cleanup(easy);
  // The listener stays open until here: closing it sooner could end the pending connection and run
  // the completion.
  close(listener.fd);
}

TEST(CurlLoop, DestroyedFromItsOwnThreadDropsWhatWaits) {
  auto loop = std::make_unique<CurlLoop>();
  auto held = std::make_shared<int>(0);
  std::promise<void> destroyed;
  std::atomic<bool> laterRan{false};
  loop->after(1h, [held] {});
  loop->post([&] {
    // This lands behind the task now running, so it is still queued when the loop is destroyed on
    // the next line.
    loop->post([&] { laterRan = true; });
    loop.reset();
    // The closure's captures are read after the loop is gone, so a running task has to outlive the
    // loop object that started it.
    destroyed.set_value();
  });
  ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(laterRan);
  EXPECT_EQ(held.use_count(), 1);
  // The program goes on with loops as before.
  CurlLoop next;
  std::promise<void> ran;
  next.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}
