/*
 * These tests cover the process-wide token cache: the margin before expiry at which a token is no
 * longer given out, replacement under the same key, and use from several threads. Most pass the
 * current time in, so the boundaries are exact and need no waiting.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "credentials/expiring_cache.h"

using vouchctl::ExpiringCache;

TEST(ExpiringCache, MarginOf120Seconds) {
  const std::int64_t now = 1'800'000'000;
  // A token expiring at 1'800'000'120 has exactly 120 seconds left and is still returned; with 119
  // left it is dropped.
  struct Case {
    const char* key;
    std::int64_t left;
    bool returned;
  } cases[] = {
      {"margin-121", 121, true}, {"margin-120", 120, true}, {"margin-119", 119, false}, {"margin-past", -5, false}};
  for (const auto& c : cases) {
    ExpiringCache::set(c.key, "token", now + c.left);
    EXPECT_EQ(ExpiringCache::get(c.key, now).has_value(), c.returned) << c.key;
    // A removed entry stays removed; a kept one is still there.
    EXPECT_EQ(ExpiringCache::get(c.key, now).has_value(), c.returned) << c.key;
  }
  // The removed entry does not come back even when asked at an earlier time.
  EXPECT_FALSE(ExpiringCache::get("margin-119", now - 1000));
  EXPECT_FALSE(ExpiringCache::get("never-stored", now));
}

TEST(ExpiringCache, InsertReplacesTokenAndExpiryTogether) {
  const std::int64_t now = 1'800'000'000;
  ExpiringCache::set("replace", "first", now + 10);
  ExpiringCache::set("replace", "second", now + 3600);
  EXPECT_EQ(ExpiringCache::get("replace", now), "second");
  // Only 100 seconds remain, so the lookup must miss instead of falling back to "second", which
  // had an hour left.
  ExpiringCache::set("replace", "third", now + 100);
  EXPECT_FALSE(ExpiringCache::get("replace", now));
}

TEST(ExpiringCache, KeysOfBothUsersLiveSideBySide) {
  std::int64_t now = ExpiringCache::currentUnixSecond();
  ExpiringCache::set("ABC123KEY", "jwt", now + 1200);
  ExpiringCache::set("TEAM:someone@example.com", "service-token", now + 3600);
  EXPECT_EQ(ExpiringCache::get("ABC123KEY"), "jwt");
  EXPECT_EQ(ExpiringCache::get("TEAM:someone@example.com"), "service-token");
}

// Eight threads share 17 keys. Even rounds store 60 seconds, below the margin, so lookups remove
// entries while other threads write them.
TEST(ExpiringCache, ConcurrentReadersAndWriters) {
  std::int64_t now = ExpiringCache::currentUnixSecond();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, now] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = "concurrent-" + std::to_string(i % 17);
        ExpiringCache::set(key, "v" + std::to_string(t), now + (i % 2 ? 1200 : 60));
        ExpiringCache::get(key);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  ExpiringCache::set("concurrent-final", "x", now + 1200);
  EXPECT_EQ(ExpiringCache::get("concurrent-final"), "x");
}
