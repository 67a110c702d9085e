#pragma once

#include <string>

namespace vouchctl {

inline constexpr const char* toolName = "vouchctl";
inline constexpr const char* programIdentifier = VOUCHCTL_PROGRAM_IDENTIFIER;
inline constexpr const char* unexpectedErrorRecoverySuggestion =
    "This is unexpected, and the user should file a bug report if the problem persists after retrying.";

// "1.0.0 (37)": the short version and build number carried by the build.
const std::string& versionString();

}  // namespace vouchctl
