#pragma once
// The testing aid that shortens the program's own time limits and delays by one factor, so that a
// test of a fault need not wait out a two-minute limit: the idle and whole limits of a web API
// request, the retry delays, the poll interval and the grace of a last answer, and S3's default
// limit without progress and its back-off. What the user gives (a wait's --timeout, the qv-
// settings) is never scaled.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vouchctl::platform {

inline constexpr const char* timeScaleVariable = "VOUCHCTL_TEST_TIME_SCALE";

// The factor that `text` holds: a decimal number greater than 0 and no greater than 1 ("0.05",
// "1", "5e-2"), the whole text; nothing for anything else, an empty text included.
std::optional<double> parseTimeScale(std::string_view text);

// `limit` times `factor`, rounded to the millisecond; a positive limit stays at least one.
std::chrono::milliseconds scaledLimit(std::chrono::milliseconds limit, double factor);

// A number of seconds as a log line names it: "4", "0.45".
std::string secondsText(std::chrono::milliseconds duration);

}  // namespace vouchctl::platform
