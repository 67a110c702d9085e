#pragma once
// Numbers and dates as the program shows them: byte counts, percentages and ISO 8601 times, all in UTC.

#include <chrono>
#include <cstdint>
#include <string>

namespace vouchctl::platform {

// A count in 1024-based units with two fraction digits: "512 bytes", "1 byte", "1.00 KB", "5.00 MB", "1.50 GB";
// a negative count reads as "0 bytes".
std::string byteCountText(std::int64_t byteCount);

// A count in 1000-based units (file-size style): "516 bytes", "5.24 MB".
std::string fileSizeCountText(std::int64_t byteCount);

// A fraction as a percentage with two fraction digits, right-aligned to the width of "99.99%": " 5.00%",
// "100.00%".
std::string percentText(double fraction);

// A number without its fraction, every digit of its whole part written out: 2.7 gives "2", 2^64 gives
// "18446744073709551616". A value of any size is exact, where a cast to an integer type would overflow.
std::string wholeNumberText(double value);

// The shapes of a date that the program writes; every one is UTC.
enum class DateFormat {
  extended,              // 2024-02-29T13:05:09Z, ISO 8601 extended form to the second
  basic,                 // 20240229T130509Z, ISO 8601 basic form (the x-amz-date of a signed request)
  basicDay,              // 20240229, the day alone in basic form (a signing scope)
  timeWithMilliseconds,  // 13:05:09.042Z, the time of day of a log line
  spacedWithUTCOffset,   // 2024-02-29 13:05:09 +0000
};

// The time in `format`; the digits below the shown precision are dropped, not rounded.
std::string dateText(std::chrono::system_clock::time_point time, DateFormat format);

}  // namespace vouchctl::platform
