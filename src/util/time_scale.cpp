/*
 * Parses the test factor, applies it to time limits and prints durations in seconds.
 */
#include "util/time_scale.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace vouchctl::platform {

std::optional<double> parseTimeScale(std::string_view text) {
  double factor = 0;
  // from_chars stops at the first character it can't use, so "0.5x" leaves end short of the text's
  // end and is refused below.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), factor);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  // Not-a-number fails both comparisons.
  if (!(factor > 0 && factor <= 1))
    return std::nullopt;
  return factor;
}

std::chrono::milliseconds scaledLimit(std::chrono::milliseconds limit, double factor) {
  if (limit.count() <= 0)
    return limit;
  // 120000 ms at 0.05 gives 6000; 5 ms gives 0.25, which rounds to 0 and is raised to 1 below.
  auto scaled = std::llround(static_cast<double>(limit.count()) * factor);
  return std::chrono::milliseconds(std::max<long long>(scaled, 1));
}

std::string secondsText(std::chrono::milliseconds duration) {
  return fmt::format("{:g}", static_cast<double>(duration.count()) / 1000);
}

}  // namespace vouchctl::platform
