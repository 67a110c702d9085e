#pragma once
// Byte counts as text, as the progress line and diagnostics show them.

#include <cstdint>
#include <string>

namespace vouchctl {

// A count in 1024-based units with two fraction digits: "512 bytes",
// "1.00 KB", "5.00 MB", "1.50 GB".
std::string byteCountText(std::int64_t byteCount);

// A count in 1000-based units (file-size style): "516 bytes", "5.24 MB".
std::string fileSizeCountText(std::int64_t byteCount);

// A fraction as a percentage with two fraction digits, right-aligned to the
// width of "99.99%": " 5.00%", "100.00%".
std::string percentText(double fraction);

}  // namespace vouchctl
