#include <gtest/gtest.h>

#include <string>

#include "text/unicode.h"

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

// Text from a reply is shown on a terminal: nothing in it may move the cursor, set the title or switch the
// character set, whichever control (C0, DEL or C1) or encoding trick it tries.
TEST(UnicodeEscapes, TerminalControlsBecomeVisibleEscapes) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
    std::string literal;
  } cases[] = {
      {"plain text and non-ASCII letters", "caf\xC3\xA9 ok", "caf\xC3\xA9 ok", "\"caf\xC3\xA9 ok\""},
      {"TAB and LF are layout", "a\tb\nc", "a\tb\nc", "\"a\\tb\\nc\""},
      {"CR returns the cursor", "ok\rno", "ok\\u{d}no", "\"ok\\rno\""},
      {"ESC starts a sequence", "\x1b]0;title\x07", "\\u{1b}]0;title\\u{7}", "\"\\u{1b}]0;title\\u{7}\""},
      {"U+0000", std::string("a\0b", 3), "a\\u{0}b", "\"a\\0b\""},
      {"DEL", "a\x7f", "a\\u{7f}", "\"a\\u{7f}\""},
      {"C1 CSI U+009B",
       "\xC2\x9B"
       "2J",
       "\\u{9b}2J", "\"\\u{9b}2J\""},
      {"C1 bounds", "\xC2\x80\xC2\x9F\xC2\xA0", "\\u{80}\\u{9f}\xC2\xA0", "\"\\u{80}\\u{9f}\xC2\xA0\""},
      {"a lone byte 0x9B is no CSI either",
       "a\x9b"
       "b",
       "a" + fffd + "b", "\"a" + fffd + "b\""},
      {"quotes and backslashes", "say \"\\\"", "say \"\\\"", "\"say \\\"\\\\\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapedControls(c.text), c.shown) << c.what;
    EXPECT_EQ(quotedLiteral(c.text), c.literal) << c.what;
  }
}

TEST(UnicodeEscapes, PrefixEndsBetweenCodePoints) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  EXPECT_EQ(utf8Prefix("abc", 3), "abc");
  EXPECT_EQ(utf8Prefix("abcd", 3), "abc");
  EXPECT_EQ(utf8Prefix("a" + euro, 3), "a");
  EXPECT_EQ(utf8Prefix("a" + euro, 4), "a" + euro);
  EXPECT_EQ(utf8Prefix(euro + euro, 5), euro);
  EXPECT_EQ(utf8Prefix(euro, 0), "");
  // An ill-formed byte is a unit of its own, as U+FFFD stands for it.
  EXPECT_EQ(utf8Prefix("\xff\xff\xff", 2), "\xff\xff");
}
