/*
 * Writes byte counts, percentages, UTC times and whole numbers as text through fmt. The two
 * byte-count functions share one routine and differ only in the unit they pass, while dateText
 * splits a time into fields once and lets each format pick from them.
 */
#include "util/format.h"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace vouchctl::platform {
namespace {

std::string countText(std::int64_t byteCount, double unit) {
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  if (byteCount < 0)
    byteCount = 0;
  if (static_cast<double>(byteCount) < unit)
    return fmt::format("{} {}", byteCount, byteCount == 1 ? "byte" : "bytes");
  double value = static_cast<double>(byteCount) / unit;
  std::size_t index = 0;
  while (value >= unit && index + 1 < std::size(units)) {
    value /= unit;
    ++index;
  }
  return fmt::format("{:.2f} {}", value, units[index]);
}

}  // namespace

std::string byteCountText(std::int64_t byteCount) { return countText(byteCount, 1024.0); }

std::string fileSizeCountText(std::int64_t byteCount) { return countText(byteCount, 1000.0); }

std::string percentText(double fraction) { return fmt::format("{:>5.2f}%", fraction * 100.0); }

std::string dateText(std::chrono::system_clock::time_point time, DateFormat format) {
  using namespace std::chrono;
  // floor, not a cast: a time before the epoch still falls in the second and the day it belongs to.
  const auto milliseconds = floor<std::chrono::milliseconds>(time);
  const auto day = floor<days>(milliseconds);
  const year_month_day date{day};
  // Never negative, because the day was floored: one millisecond before the epoch is day -1 plus
  // 86399999 ms, shown as 23:59:59.999.
  const hh_mm_ss clock{milliseconds - day};
  const int y = static_cast<int>(date.year());
  const unsigned mo = static_cast<unsigned>(date.month()), d = static_cast<unsigned>(date.day());
  const auto h = clock.hours().count(), mi = clock.minutes().count(), s = clock.seconds().count();
  switch (format) {
  case DateFormat::extended: return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, mo, d, h, mi, s);
  case DateFormat::basic: return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", y, mo, d, h, mi, s);
  case DateFormat::basicDay: return fmt::format("{:04}{:02}{:02}", y, mo, d);
  case DateFormat::timeWithMilliseconds:
    return fmt::format("{:02}:{:02}:{:02}.{:03}Z", h, mi, s, clock.subseconds().count());
  case DateFormat::spacedWithUTCOffset:
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000", y, mo, d, h, mi, s);
  }
  // Reached only by a value that is none of the enumerators.
  return {};
}

// Truncates first because "{:.0f}" alone rounds, which would turn 2.7 into "3".
std::string wholeNumberText(double value) {
  // Adding 0.0 turns a negative zero (from -0.5) into zero.
  return fmt::format("{:.0f}", std::trunc(value) + 0.0);
}

}  // namespace vouchctl::platform
