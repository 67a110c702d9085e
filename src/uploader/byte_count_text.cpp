/*
 * Scales a byte count by repeated division by the unit that each public function passes in, 1024
 * or 1000, and formats percentages separately.
 */
#include "uploader/byte_count_text.h"

#include <fmt/format.h>

namespace vouchctl {
namespace {

std::string countText(std::int64_t byteCount, double unit) {
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  if (byteCount < 0)
    byteCount = 0;
  if (static_cast<double>(byteCount) < unit)
    return fmt::format("{} {}", byteCount, byteCount == 1 ? "byte" : "bytes");
  double value = static_cast<double>(byteCount) / unit;
  std::size_t index = 0;
  // With unit 1024, 1572864 becomes 1536 and then 1.5 at index 1, giving "1.50 MB"; the index test
  // keeps larger values at EB.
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

}  // namespace vouchctl
