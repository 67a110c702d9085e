#include <gtest/gtest.h>

#include <string>

#include "platform/unicode.h"

using namespace vouchctl::platform;

namespace {

const std::string fffd = "\xEF\xBF\xBD";

std::string replaced(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += fffd;
  return text;
}

}  // namespace

// The edge cases where hand-written UTF-8 checks tend to differ; reply bodies, private keys, file names and
// arguments all go through this one check.
TEST(UnicodeUTF8, WellFormedAndEachMaximalIllFormedSubpartReplacedOnce) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;  // the bytes made valid; equal to `bytes` when they are well-formed
  } cases[] = {
      {"empty", "", ""},
      {"ASCII", "plain", "plain"},
      {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"U+10FFFF, the last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"U+FFFE, a noncharacter", "\xEF\xBF\xBE", "\xEF\xBF\xBE"},
      {"U+FFFD itself", fffd, fffd},
      {"U+0000", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"overlong two-byte slash", "\xC0\xAF", replaced(2)},
      {"overlong two-byte, highest", "\xC1\xBF", replaced(2)},
      {"overlong three-byte", "\xE0\x80\xAF", replaced(3)},
      {"overlong three-byte, prefix", "\xE0\x80", replaced(2)},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", replaced(4)},
      {"high surrogate", "\xED\xA0\x80", replaced(3)},
      {"low surrogate", "\xED\xBF\xBF", replaced(3)},
      {"U+110000", "\xF4\x90\x80\x80", replaced(4)},
      {"lead byte F5", "\xF5\x80\x80\x80", replaced(4)},
      {"five-byte form", "\xF8\x88\x80\x80\x80", replaced(5)},
      {"bytes FE and FF", "\xFE\xFF", replaced(2)},
      {"truncated four-byte", "\xF0\x9F\x98", replaced(1)},
      {"truncated four-byte, then ASCII", "\xF0\x9F\x98x", fffd + "x"},
      {"truncated three-byte", "\xE2\x82", replaced(1)},
      {"truncated two-byte at the end", "a\xC3", "a" + fffd},
      {"lone continuation bytes", "\x80\xBF", replaced(2)},
      {"ill-formed between ASCII",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUTF8(c.bytes), c.bytes == c.text) << c.what;
    EXPECT_EQ(validUTF8(c.bytes), c.text) << c.what;
    EXPECT_EQ(encodeUTF8(decodeUTF8(c.bytes)), c.text) << c.what;
  }
}
