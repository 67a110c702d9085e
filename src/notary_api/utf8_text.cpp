/*
 * Walks a byte string one UTF-8 sequence at a time, either to reject it at the first ill-formed
 * spot or to copy it with replacements. Both public functions share one decoder step, so they
 * agree on what is well-formed.
 */
#include "notary_api/utf8_text.h"

namespace vouchctl {

namespace {

// Length of the well-formed sequence at `at`, or 0 (the maximal-subpart rule
// of Unicode: one U+FFFD per maximal ill-formed prefix).
size_t sequenceLength(std::string_view s, size_t at, size_t& consumedWhenInvalid) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(at);
  consumedWhenInvalid = 1;
  if (lead < 0x80)
    return 1;
  size_t length;
  // Bounds for the second byte only. They are narrowed below to refuse overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (at + i >= s.size())
      return 0;
    unsigned char c = byte(at + i);
    unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (c < lo || c > hi)
      return 0;
    // For E2 82 41 this reaches 2 before 41 fails, so one U+FFFD replaces two bytes and decoding
    // resumes at 41.
    consumedWhenInvalid = i + 1;
  }
  return length;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    size_t invalid;
    size_t length = sequenceLength(bytes, at, invalid);
    if (length == 0)
      return false;
    at += length;
  }
  return true;
}

std::string decodingUTF8Replacing(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    size_t invalid;
    size_t length = sequenceLength(bytes, at, invalid);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      at += invalid;
    } else {
      text.append(bytes.substr(at, length));
      at += length;
    }
  }
  return text;
}

}  // namespace vouchctl
