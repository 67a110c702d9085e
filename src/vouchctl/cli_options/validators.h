#pragma once
// Conversions of option values that only the argument parser uses. Every
// failure is a ValidationError whose message the user reads.

#include <optional>
#include <string>

namespace vouchctl {

// "3600", "60m", "1h": seconds, or nothing for nothing. Throws ValidationError.
std::optional<double> parseDuration(const std::optional<std::string>& text);

}  // namespace vouchctl
