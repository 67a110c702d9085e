/*
 * Checks how a nanosecond count becomes readable text and how a word gets its first letter
 * capitalized.
 */
#include <gtest/gtest.h>

#include "output/lustrel_logger.h"

using vouchctl::LustrelBenchmark;

TEST(LustrelBenchmark, ElapsedText) {
  // A remainder under one second prints as whole milliseconds, or as nanoseconds when smaller:
  // 61000000123 ends in 123ns.
  struct Case {
    std::uint64_t ns;
    const char* text;
  } cases[] = {
      {999999, "999999ns"},
      {1000000, "1ms"},
      {1000000000ULL, "1s: 0ns"},
      {2500000000ULL, "2s: 500ms"},
      {59999000000ULL, "59s: 999ms"},
      {61000000123ULL, "1m: 1s: 123ns"},
      {90061000000000ULL, "1d: 1h: 1m: 1s: 0ns"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LustrelBenchmark::elapsedText(c.ns), c.text) << c.ns;
}

TEST(LustrelLogger, CapitalizingFirstLetter) {
  EXPECT_EQ(vouchctl::capitalizingFirstLetter("debug"), "Debug");
  EXPECT_EQ(vouchctl::capitalizingFirstLetter(""), "");
}
