#include <gtest/gtest.h>

#include <string>

#include "util/link_detector.h"

using vouchctl::platform::containsLink;

TEST(LinkDetector, Table) {
  struct Case {
    std::string text;
    bool link;
  } cases[] = {
      // A scheme and an authority.
      {"https://hooks.example.com/notary", true},
      {"see x+git://h for details", true},
      {"svn+ssh://host", true},
      {"https://", false},
      {"https:///path", false},
      {"https://?q", false},
      {"https:// host", false},
      {"1http://host", false},  // a scheme starts with a letter at a word boundary
      {"_http://host", false},
      {"-http://host", true},
      {"://host", false},
      // mailto.
      {"mailto:dev@hooks", true},
      {"(mailto:a@b)", true},
      {"mailto:@b", false},
      {"mailto:a@", false},
      {"mailto:a@@b", false},
      {"mailto:a b@c", false},
      {"xmailto:a@b", false},
      {"mailto:mailto:mailto:x", false},
      // www. hosts.
      {"www.a.b", true},
      {"www.a.", false},
      {"www..b", false},
      {"awww.a.b", false},
      {"-www.a.b", true},
      // Labels with a well-known top-level domain.
      {"hooks.example", true},
      {"a-b.c.dev", true},
      {"a.com-x", true},
      {"a.com.", true},
      {"-.com", false},
      {"x-.com", true},
      {"_-a.com", true},
      {"_a.com", false},
      {"a..com", false},
      {"a.comx", false},
      {"a.com_", false},
      {".com", false},
      {"a.b.c.d.e.f.gov", true},
      // No link at all.
      {"", false},
      {"not a link", false},
      {"hooks.invalid/path", false},
      {std::string("\xc3\xa9.com"), false},
      {std::string("\0a.com", 6), true},
      {std::string("a\0.com", 6), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(containsLink(c.text), c.link) << c.text;
}

TEST(LinkDetector, TextsOfAnyLengthAreAnswered) {
  // Each of these once ran a recursive matcher out of stack, or would take
  // time in the square of the length with a naive scan of every start.
  const std::size_t length = 4 * 1024 * 1024;
  struct Case {
    std::string text;
    bool link;
  } cases[] = {
      {std::string(length, 'a'), false},
      {"https://" + std::string(length, 'a'), true},
      {std::string(length, 'a') + ".com", true},
      {[&] {
         std::string text;
         while (text.size() < length)
           text += "mailto:";
         return text;
       }(),
       false},
      {[&] {
         std::string text;
         while (text.size() < length)
           text += "a.";
         return text + "comx";
       }(),
       false},
      {"www." + std::string(length, '-') + "!", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(containsLink(c.text), c.link) << c.text.substr(0, 40);
}
