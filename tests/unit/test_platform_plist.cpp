#include <gtest/gtest.h>

#include "platform/plist.h"

using namespace vouchctl::platform;

TEST(Plist, BinaryRoundTrip) {
  PlistDict dict{{"name", PlistValue{std::string("v\u00e9")}},
                 {"data", PlistValue{PlistData{std::string("\x00\x01\xff", 3)}}},
                 {"n", PlistValue{std::int64_t{42}}},
                 {"list", PlistValue{PlistArray{PlistValue{true}}}}};
  std::string bytes = plistBinary(PlistValue{dict});
  ASSERT_EQ(bytes.rfind("bplist00", 0), 0u);
  auto parsed = plistParse(bytes);
  ASSERT_TRUE(parsed);
  const auto& back = std::get<PlistDict>(parsed->value);
  EXPECT_EQ(std::get<std::string>(back.at("name").value), "v\u00e9");
  EXPECT_EQ(std::get<PlistData>(back.at("data").value).bytes, std::string("\x00\x01\xff", 3));
  EXPECT_EQ(std::get<std::int64_t>(back.at("n").value), 42);
}

TEST(Plist, HostileInputIsRefusedNotFatal) {
  // Strings and keys holding NUL make libplist abort; they must read as nothing.
  std::string xmlWithNul = "<plist version=\"1.0\"><dict><key>k</key><string>a";
  xmlWithNul += '\0';
  xmlWithNul += "b</string></dict></plist>";
  EXPECT_FALSE(plistParse(xmlWithNul));
  PlistDict keyWithNul{{std::string("a"), PlistValue{std::string("x")}}};
  std::string binary = plistBinary(PlistValue{keyWithNul});
  // The one-byte ASCII key "a" becomes a NUL in place.
  auto at = binary.find("Qa");
  ASSERT_NE(at, std::string::npos);
  binary[at + 1] = '\0';
  auto parsed = plistParse(binary);  // refused or read with the key cut short, but never fatal
  if (parsed) {
    EXPECT_EQ(std::get<PlistDict>(parsed->value).count("a"), 0u);
  }
  for (std::string junk : {std::string("bplist00"), std::string("<plist"), std::string("\xff\xfe"), std::string()})
    EXPECT_FALSE(plistParse(junk)) << junk;
}

TEST(Plist, RealOutsideTheIntegerRangeIsRefused) {
  std::string xml = "<plist version=\"1.0\"><dict><key>k</key><real>1e300</real></dict></plist>";
  EXPECT_FALSE(plistParse(xml));
  xml = "<plist version=\"1.0\"><dict><key>k</key><real>30.5</real></dict></plist>";
  auto parsed = plistParse(xml);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<std::int64_t>(std::get<PlistDict>(parsed->value).at("k").value), 30);
}
