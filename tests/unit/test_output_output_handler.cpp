#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "output/output_handler.h"
#include "output/output_serialization_error.h"

using vouchctl::LustrelOutputStream;
using vouchctl::OutputFormats;
using vouchctl::OutputHandler;
using vouchctl::OutputMessage;
using vouchctl::Printing;

TEST(OutputHandler, NormalTextSortsKeysAndSeparatesRecords) {
  // Keys are given out of order to prove the sorting. The array without records must leave no
  // trace in the text, not even its name.
  OutputMessage message{
      "Headline", {{"b", "2"}, {"a", "1"}}, {{"zlist", {{{"y", "2"}, {"x", "1"}}, {{"x", "3"}}}}, {"empty", {}}}};
  EXPECT_EQ(OutputHandler::normalText(message),
            "Headline\n  a: 1\n  b: 2\n  zlist"
            "\n    --------------------------------------------------\n    x: 1\n    y: 2"
            "\n    --------------------------------------------------\n    x: 3");
  EXPECT_EQ(OutputHandler::normalText({"Only", {}, {}}), "Only");
}

TEST(OutputHandler, NormalTextShowsControlCharactersAsEscapes) {
  // A name from a reply that would clear the screen, hide text and paint a prompt of its own.
  const std::string name = "app.zip\x1b[2J\x1b[8m\rRe-enter password:\xC2\x9B"
                           "0m\x7f";
  const std::string shown = "app.zip\\u{1b}[2J\\u{1b}[8m\\u{d}Re-enter password:\\u{9b}0m\\u{7f}";
  OutputMessage message{
      "Head\x07line", {{"name", name}, {"key\x1b", "tab\tand\nline"}}, {{"history", {{{"name", name}}}}}};
  EXPECT_EQ(OutputHandler::normalText(message),
            "Head\\u{7}line\n  key\\u{1b}: tab\tand\nline\n  name: " + shown +
                "\n  history\n    --------------------------------------------------\n    name: " + shown);
  // The machine formats carry the text itself.
  EXPECT_EQ(nlohmann::json::parse(OutputHandler::jsonText(message))["name"], name);
}

TEST(OutputHandler, JsonMergesArrayInfoThenMessage) {
  // Two keys collide on purpose: the headline replaces the info entry "message", and the empty
  // array replaces the text under "k". Three keys remain.
  OutputMessage message{"Done", {{"message", "hidden"}, {"path", "/tmp/a b"}, {"k", "text"}}, {{"k", {}}}};
  std::string text = OutputHandler::jsonText(message);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Slashes are escaped in the raw text. Parsing would undo that, so it is checked before the
  // parse.
  EXPECT_NE(text.find(R"("path":"\/tmp\/a b")"), std::string::npos) << text;
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["message"], "Done");
  EXPECT_TRUE(parsed["k"].is_array());
  EXPECT_TRUE(parsed["k"].empty());
  EXPECT_EQ(parsed.size(), 3u);
}

TEST(OutputHandler, JsonOfInvalidTextFailsWithSerializerError) {
  try {
    OutputHandler::jsonText({"bad \xff", {}, {}});
    ADD_FAILURE() << "no error";
  } catch (const vouchctl::OutputSerializationError& error) {
    // The line shown before the error, with the odd byte replaced.
    EXPECT_EQ(error.unconverted(), "Unable to convert to JSON. Message: {\"message\":\"bad \xef\xbf\xbd\"}");
  }
}

TEST(OutputHandler, PlistHoldsOneDictWithTabIndentation) {
  std::string text = OutputHandler::plistText({"Done", {{"id", "x"}}, {{"history", {{{"name", "n"}}}}}});
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
  EXPECT_NE(text.find("<!DOCTYPE plist"), std::string::npos);
  EXPECT_NE(
      text.find("<plist version=\"1.0\">\n<dict>\n\t<key>history</key>\n\t<array>\n\t\t<dict>\n\t\t\t<key>name</key>"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\t<key>message</key>\n\t<string>Done</string>"), std::string::npos);
}

TEST(OutputHandler, PlistOfTextXMLCannotCarryShowsTheTableAsALiteral) {
  OutputMessage message{"Done",
                        {{"name", std::string("a\x1b\"b\\\0", 6)}, {"message", "hidden"}},
                        {{"history", {{{"id", "x"}, {"status", "ok\xC2\x85"}}}}, {"none", {}}}};
  try {
    OutputHandler::plistText(message);
    ADD_FAILURE() << "no error";
  } catch (const vouchctl::OutputSerializationError& error) {
    EXPECT_EQ(error.unconverted(),
              "Unable to convert to plist. Message: [\"history\": [[\"id\": \"x\", \"status\": \"ok\\u{85}\"]], "
              "\"message\": \"Done\", \"name\": \"a\\u{1b}\\\"b\\\\\\0\", \"none\": []]");
    EXPECT_NE(std::string(error.what()).find("U+001B"), std::string::npos) << error.what();
  }
}

TEST(OutputHandler, CollectsEveryMessageAndAppendsPrintedRenderings) {
  OutputHandler handler(OutputFormats::normal);
  std::string output;
  handler.add("first", {}, {}, Printing::recordedOnly, LustrelOutputStream::discard, &output);
  EXPECT_EQ(output, "");
  handler.add("second", {}, {}, Printing::printed, LustrelOutputStream::discard, &output);
  handler.add("third", {{"a", "b"}}, {}, Printing::printed, LustrelOutputStream::discard, &output);
  EXPECT_EQ(output, "secondthird\n  a: b");
  EXPECT_EQ(handler.outputLines().size(), 3u);
}

TEST(OutputFormats, RawValuesAreCaseSensitive) {
  EXPECT_EQ(vouchctl::outputFormat("json"), OutputFormats::json);
  EXPECT_FALSE(vouchctl::outputFormat("JSON").has_value());
}
