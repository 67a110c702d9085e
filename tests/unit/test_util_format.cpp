/*
 * Pins the exact text that the formatting helpers give for byte counts, percentages, whole numbers
 * and dates. Each test walks a table of inputs and expected strings and adds the failing row's
 * input or text to the message. The helpers are called with plain values and the rows do not
 * depend on one another, so cases can be added in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "util/format.h"

using namespace vouchctl::platform;

// The unit is the largest that leaves at least 1, so 1023 stays in bytes and 1536 / 1024 gives
// 1.50 KB. The largest 64-bit count is just under 8 * 2^60 and rounds to 8.00 EB. Negative counts
// read as zero.
TEST(FormatTest, ByteCountsIn1024BasedUnits) {
  struct Case {
    std::int64_t count;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},          {1, "1 byte"},
      {516, "516 bytes"},      {1023, "1023 bytes"},
      {1024, "1.00 KB"},       {1536, "1.50 KB"},
      {5242880, "5.00 MB"},    {1610612736, "1.50 GB"},
      {4294967296, "4.00 GB"}, {std::numeric_limits<std::int64_t>::max(), "8.00 EB"},
      {-1, "0 bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(byteCountText(c.count), c.text) << c.count;
}

// Here 5242880 / 1000000 gives 5.24 MB, where the 1024-based text above is 5.00 MB for the same
// count.
TEST(FormatTest, FileSizesIn1000BasedUnits) {
  struct Case {
    std::int64_t count;
    const char* text;
  } cases[] = {{0, "0 bytes"}, {999, "999 bytes"}, {1000, "1.00 KB"}, {5242880, "5.24 MB"}, {-5, "0 bytes"}};
  for (const auto& c : cases)
    EXPECT_EQ(fileSizeCountText(c.count), c.text) << c.count;
}

// "99.99%" is six characters wide, so 5.00% gets one leading space, while 100.00% runs to seven.
TEST(FormatTest, PercentRightAlignedToTheWidthOf9999) {
  struct Case {
    double fraction;
    const char* text;
  } cases[] = {{0, " 0.00%"}, {0.05, " 5.00%"}, {0.9999, "99.99%"}, {1, "100.00%"}};
  for (const auto& c : cases)
    EXPECT_EQ(percentText(c.fraction), c.text) << c.fraction;
}

// Fractions are cut, not rounded: 2.7 gives 2. The long rows print the exact value of the nearest
// double, so 9223372036854775807.0, which a double cannot hold, comes out as 2^63, one higher.
// These values do not fit a signed 64-bit integer.
TEST(FormatTest, WholeNumbersOfAnySizeWithoutTheirFraction) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1, "1"},
      {2.7, "2"},
      {0.5, "0"},
      {3600, "3600"},
      {9223372036854775807.0, "9223372036854775808"},
      {18446744073709551615.0, "18446744073709551616"},
      {1e30, "1000000000000000019884624838656"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wholeNumberText(c.value), c.text) << c.value;
  // The largest double is about 1.8e308, which takes 309 digits written out in full.
  EXPECT_EQ(wholeNumberText(std::numeric_limits<double>::max()).size(), 309u);
}

TEST(FormatTest, DatesInEveryShapeAreUTC) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // 2024-02-29T13:05:09.042 UTC, a leap day.
  const system_clock::time_point leapDay = sys_days{year{2024} / February / 29} + 13h + 5min + 9s + 42ms;
  // The last millisecond of 2023: nothing carries into the next day.
  const system_clock::time_point yearEnd = sys_days{year{2024} / January / 1} - 1ms;
  // Half a second before the epoch belongs to 1969's last second.
  const system_clock::time_point beforeEpoch = epoch - 500ms;
  struct Case {
    system_clock::time_point time;
    DateFormat format;
    const char* text;
  } cases[] = {
      {epoch, DateFormat::extended, "1970-01-01T00:00:00Z"},
      {epoch, DateFormat::basic, "19700101T000000Z"},
      {epoch, DateFormat::basicDay, "19700101"},
      {epoch, DateFormat::timeWithMilliseconds, "00:00:00.000Z"},
      {epoch, DateFormat::spacedWithUTCOffset, "1970-01-01 00:00:00 +0000"},
      {leapDay, DateFormat::extended, "2024-02-29T13:05:09Z"},
      {leapDay, DateFormat::basic, "20240229T130509Z"},
      {leapDay, DateFormat::basicDay, "20240229"},
      {leapDay, DateFormat::timeWithMilliseconds, "13:05:09.042Z"},
      {leapDay, DateFormat::spacedWithUTCOffset, "2024-02-29 13:05:09 +0000"},
      {yearEnd, DateFormat::extended, "2023-12-31T23:59:59Z"},
      {yearEnd, DateFormat::timeWithMilliseconds, "23:59:59.999Z"},
      {beforeEpoch, DateFormat::extended, "1969-12-31T23:59:59Z"},
      {beforeEpoch, DateFormat::timeWithMilliseconds, "23:59:59.500Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dateText(c.time, c.format), c.text) << c.text;
}
