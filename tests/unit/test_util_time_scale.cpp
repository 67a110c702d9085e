// The factor of the time-scale testing aid: which texts hold one, and what it makes of a limit.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "util/time_scale.h"

using namespace vouchctl::platform;
using namespace std::chrono_literals;

TEST(TimeScale, OnlyAPositiveNumberNoGreaterThanOneIsAFactor) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"0.05", 0.05}, {"1", 1.0},     {"5e-2", 0.05},    {"0.000001", 0.000001},
      {"1.0", 1.0},   {"0", {}},      {"-0.5", {}},      {"1.5", {}},
      {"2", {}},      {"", {}},       {"nan", {}},       {"inf", {}},
      {" 0.5", {}},   {"0.5 ", {}},   {"0.5s", {}},      {"+0.5", {}},
      {"0x1p-2", {}}, {"1e-400", {}}, {"1.0000001", {}}, {"half", {}},
  };
  for (const auto& [text, factor] : cases)
    EXPECT_EQ(parseTimeScale(text), factor) << '"' << text << '"';
}

TEST(TimeScale, ALimitIsScaledToTheMillisecondAndNeverToNothing) {
  EXPECT_EQ(scaledLimit(120s, 0.05), 6s);
  EXPECT_EQ(scaledLimit(4s, 0.1), 400ms);
  EXPECT_EQ(scaledLimit(9s, 0.05), 450ms);
  EXPECT_EQ(scaledLimit(30s, 1), 30s);
  EXPECT_EQ(scaledLimit(1s, 0.000001), 1ms);
  EXPECT_EQ(scaledLimit(0ms, 0.5), 0ms);
  EXPECT_EQ(secondsText(4s), "4");
  EXPECT_EQ(secondsText(450ms), "0.45");
  EXPECT_EQ(secondsText(30s), "30");
}
