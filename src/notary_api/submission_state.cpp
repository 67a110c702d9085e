#include "notary_api/submission_state.h"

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

namespace {

// Decodes one code point; invalid bytes come out as themselves so they never match.
char32_t nextCodePoint(std::string_view s, size_t& at) {
  unsigned char lead = static_cast<unsigned char>(s[at]);
  size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (at + length > s.size())
    length = 1;
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i)
    value = (value << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  at += length;
  return value;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<SubmissionState> submissionStateFromStatus(std::string_view status) {
  // The four words are ASCII, and no non-ASCII character lower-cases to a
  // lone ASCII letter in them, so ASCII case folding decides alike.
  std::u32string folded;
  for (size_t at = 0; at < status.size();) {
    char32_t c = nextCodePoint(status, at);
    if (isWhiteSpace(c))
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
