/*
 * Checks that property lists survive the trip to binary or XML and back, and that content the
 * formats cannot hold is turned away. The two directions refuse differently: plistParse returns an
 * empty result, which the tests check before they look inside, while plistXML throws PlistError.
 * Parsed values are variants nested through PlistValue, so each std::get also asserts the type,
 * throwing if the reader chose another.
 */
#include <gtest/gtest.h>

#include "text/plist.h"

using namespace vouchctl::platform;

TEST(Plist, BinaryRoundTrip) {
  // The explicit length keeps all three data bytes; built from the bare literal, the string would
  // end at its leading NUL.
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
  // The NUL is appended as a single char, because a literal appended as a C string would stop at
  // it.
  xmlWithNul += '\0';
  xmlWithNul += "b</string></dict></plist>";
  EXPECT_FALSE(plistParse(xmlWithNul));
  PlistDict keyWithNul{{std::string("a"), PlistValue{std::string("x")}}};
  std::string binary = plistBinary(PlistValue{keyWithNul});
  // The one-byte ASCII key "a" becomes a NUL in place.
  auto at = binary.find("Qa");
  // In a binary list the marker byte 0x51, which is 'Q', introduces an ASCII string of length one,
  // so "Qa" locates the key and cannot match the value "x".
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
  // 1e300 does not fit in 64 bits, so the whole list is refused; 30.5 does fit and loses its
  // fraction, reading as the integer 30.
  EXPECT_FALSE(plistParse(xml));
  xml = "<plist version=\"1.0\"><dict><key>k</key><real>30.5</real></dict></plist>";
  auto parsed = plistParse(xml);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<std::int64_t>(std::get<PlistDict>(parsed->value).at("k").value), 30);
}

TEST(Plist, XMLOutputRefusesWhatXMLCannotCarry) {
  struct Case {
    std::string text;
    const char* code;
  } refused[] = {
      {std::string("a\0b", 3), "U+0000"},
      {"a\x01", "U+0001"},
      {"\x08", "U+0008"},
      {"\x0b", "U+000B"},
      {"\x0c", "U+000C"},
      {"\x0e", "U+000E"},
      {"x\x1b[2J", "U+001B"},
      {"\x1f", "U+001F"},
      {"\xEF\xBF\xBE", "U+FFFE"},
      {"\xEF\xBF\xBF", "U+FFFF"},
  };
  for (const auto& c : refused) {
    // Each text is tried as a string inside a dictionary inside an array, then as a key, so the
    // writer's check has to cover both places and reach nested values.
    for (bool inKey : {false, true}) {
      PlistDict dict;
      if (inKey)
        dict[c.text] = PlistValue{std::string("v")};
      else
        dict["k"] = PlistValue{PlistArray{PlistValue{PlistDict{{"name", PlistValue{c.text}}}}}};
      try {
        plistXML(PlistValue{dict});
        // Reached only when plistXML returned normally. ADD_FAILURE records that and lets the
        // remaining cases run.
        ADD_FAILURE() << c.code << " was written";
      } catch (const PlistError& error) {
        EXPECT_EQ(error.what(),
                  std::string("A string holds the character ") + c.code + ", which an XML property list cannot carry.");
      }
    }
  }
  // What XML can carry is written, and reads back unchanged; CR, DEL and C1 controls as references.
  const std::string carried = "tab\tline\nreturn\r next\xC2\x85 csi\xC2\x9B del\x7f \xEF\xBF\xBD";
  std::string xml = plistXML(PlistValue{PlistDict{{"k", PlistValue{carried}}}});
  // XML readers turn a literal CR into LF, so only the reference form lets the text read back
  // unchanged below.
  EXPECT_NE(xml.find("<string>tab\tline\nreturn&#xD; next&#x85; csi&#x9B; del&#x7F; \xEF\xBF\xBD</string>"),
            std::string::npos)
      << xml;
  auto parsed = plistParse(xml);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<std::string>(std::get<PlistDict>(parsed->value).at("k").value), carried);
}
