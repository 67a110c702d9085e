// Property lists nested far deeper than any settings file or credential record (found by fuzzing:
// libplist and the conversion recurse once per level, so a few ten thousand levels ran the stack out,
// and libplist's binary reader takes time quadratic in the depth). Such lists read as nothing, at once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "text/plist.h"

using namespace vouchctl::platform;

namespace {

std::string xmlNested(int depth) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  for (int i = 0; i < depth; ++i)
    xml += "<array>";
  xml += "<string>x</string>";
  for (int i = 0; i < depth; ++i)
    xml += "</array>";
  return xml + "</plist>\n";
}

void putBigEndian(std::string& out, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i)
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A binary list of `depth` arrays, each holding the next; with `shared`, each holds the next twice,
// which expands to 2^depth objects.
std::string binaryNested(std::uint64_t depth, bool shared = false) {
  std::string out = "bplist00";
  std::string offsets;
  for (std::uint64_t i = 0; i < depth; ++i) {
    putBigEndian(offsets, out.size(), 4);
    if (i + 1 == depth) {
      out += '\xA0';
    } else {
      out += shared ? '\xA2' : '\xA1';
      putBigEndian(out, i + 1, 4);
      if (shared)
        putBigEndian(out, i + 1, 4);
    }
  }
  std::uint64_t table = out.size();
  out += offsets;
  out += std::string(6, '\0');
  out += '\x04';
  out += '\x04';
  putBigEndian(out, depth, 8);
  putBigEndian(out, 0, 8);
  putBigEndian(out, table, 8);
  return out;
}

}  // namespace

TEST(PlistNesting, DeepListsReadAsNothingQuickly) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(plistParse(xmlNested(65)));
  EXPECT_FALSE(plistParse(xmlNested(60000)));
  EXPECT_FALSE(plistParse(binaryNested(66)));
  EXPECT_FALSE(plistParse(binaryNested(300000)));
  EXPECT_FALSE(plistParse(binaryNested(40, /*shared=*/true)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(PlistNesting, ListsOfOrdinaryDepthStillRead) {
  EXPECT_TRUE(plistParse(xmlNested(64)));
  EXPECT_TRUE(plistParse(binaryNested(64)));
  EXPECT_TRUE(plistParse(binaryNested(12, /*shared=*/true)));
  EXPECT_TRUE(plistParse("<plist><dict><key>a</key><array/><key>b</key><dict/></dict></plist>"));

  PlistDict record{{"corvaneId", {std::string("dev@example.com")}},
                   {"nested", {PlistArray{{PlistDict{{"k", {std::int64_t{1}}}}}}}}};
  for (const std::string& bytes : {plistBinary({record}), plistXML({record})}) {
    auto parsed = plistParse(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(plistXML(*parsed), plistXML({record}));
  }
}
