#include "notary_api/submission_state.h"

#include "text/unicode.h"

namespace vouchctl {

std::string rawValue(SubmissionState state) {
  switch (state) {
  case SubmissionState::accepted: return "Accepted";
  case SubmissionState::invalid: return "Invalid";
  case SubmissionState::rejected: return "Rejected";
  case SubmissionState::inProgress: break;
  }
  return "In Progress";
}

std::optional<SubmissionState> submissionState(std::string_view raw) {
  for (auto state :
       {SubmissionState::accepted, SubmissionState::invalid, SubmissionState::rejected, SubmissionState::inProgress})
    if (rawValue(state) == raw)
      return state;
  return std::nullopt;
}

std::optional<SubmissionState> submissionStateFromStatus(std::string_view status) {
  // The four words are ASCII, and no non-ASCII character lower-cases to a
  // lone ASCII letter in them, so ASCII case folding decides alike.
  // Ill-formed bytes decode as U+FFFD, which matches none of them.
  std::u32string folded;
  for (char32_t c : platform::decodeUTF8(status)) {
    if (platform::isWhiteSpace(c))
      continue;
    if (c >= 'A' && c <= 'Z')
      c += 'a' - 'A';
    folded.push_back(c);
  }
  if (folded == U"accepted")
    return SubmissionState::accepted;
  if (folded == U"invalid")
    return SubmissionState::invalid;
  if (folded == U"inprogress")
    return SubmissionState::inProgress;
  if (folded == U"rejected")
    return SubmissionState::rejected;
  return std::nullopt;
}

}  // namespace vouchctl
