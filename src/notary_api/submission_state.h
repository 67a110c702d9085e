#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vouchctl {

enum class SubmissionState { accepted, invalid, rejected, inProgress };

// "Accepted", "Invalid", "Rejected", "In Progress": the display text.
std::string rawValue(SubmissionState state);
// Exact, case-sensitive match of a display text.
std::optional<SubmissionState> submissionState(std::string_view rawValue);
// The tolerant parse of a reply's status text: case and white space do not matter.
std::optional<SubmissionState> submissionStateFromStatus(std::string_view status);
// Accepted, Invalid and Rejected end processing.
inline bool isTerminal(SubmissionState state) { return state != SubmissionState::inProgress; }

}  // namespace vouchctl
