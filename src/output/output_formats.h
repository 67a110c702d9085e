/*
 * Names the output formats and converts between them and their text. Parsing compares against
 * rawValue, so both directions share one spelling.
 */
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vouchctl {

enum class OutputFormats { normal, json, plist };

// The parser below tries only what is listed here, so a new format must be added to this array as
// well as to rawValue.
inline constexpr std::array<OutputFormats, 3> allOutputFormats{OutputFormats::normal, OutputFormats::json,
                                                               OutputFormats::plist};

inline std::string_view rawValue(OutputFormats format) {
  switch (format) {
  case OutputFormats::json: return "json";
  case OutputFormats::plist: return "plist";
  case OutputFormats::normal: break;
  }
  return "normal";
}

// Exactly "normal", "json" or "plist", case-sensitive.
inline std::optional<OutputFormats> outputFormat(std::string_view raw) {
  for (auto format : allOutputFormats)
    if (rawValue(format) == raw)
      return format;
  return std::nullopt;
}

}  // namespace vouchctl
