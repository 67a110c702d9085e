/*
 * Runs command lines through one small "submit" parser and compares what comes out with tables.
 * The first test checks option values, the repeat count and the invertible flag; the second checks
 * the exact text of the usage errors. Both put "submit" in front of each row's words and reuse one
 * parser for all rows, so a row also fails if parse() carries something over from the row before.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"

namespace vouchctl::platform {
namespace {

ArgumentParser submitParser() {
  CommandSpec submit{"submit", "Submit a file", "", {}};
  submit.args = {
      {"verbose", "v", ArgKind::counted, "More output"},
      {"key", "k", ArgKind::option, "Key file"},
      {"key-id", "d", ArgKind::option, "Key ID"},
      {"wait", "", ArgKind::flag, "Wait"},
      {"progress", "", ArgKind::invertibleFlag, "Progress"},
      {"file-path", "", ArgKind::positional, "The file", "", "", true},
  };
  return ArgumentParser("tool", "Does things", "1", {submit});
}

struct WordsCase {
  std::vector<std::string> words;  // after "submit"
  // Compared as a whole map, so an option that is missing or turns up unasked fails the row. Flags
  // and counts are not listed here.
  std::map<std::string, std::vector<std::string>> values;
  int verbose;
  std::optional<bool> progress;  // nothing when not given
};

TEST(ArgumentParser, WordsAreNormalizedBeforeCLI11SeesThem) {
  // A value may be attached or be the next word: "-vk K" counts one v and gives key the value K,
  // the same as "-kK" or "--key=K". Only the first "=" splits, so "--key=a=b" gives "a=b", and
  // "--key=" gives an empty value rather than none. An option takes the next word even if it looks
  // like an option, as "--key-id --wait" shows, and after "--" the word "-v" is the file.
  const WordsCase cases[] = {
      {{"a.zip"}, {{"file-path", {"a.zip"}}}, 0, std::nullopt},
      {{"-vv", "a.zip"}, {{"file-path", {"a.zip"}}}, 2, std::nullopt},
      {{"-vk", "K", "a.zip"}, {{"key", {"K"}}, {"file-path", {"a.zip"}}}, 1, std::nullopt},
      {{"-kK", "a.zip"}, {{"key", {"K"}}, {"file-path", {"a.zip"}}}, 0, std::nullopt},
      {{"--key=K", "a.zip"}, {{"key", {"K"}}, {"file-path", {"a.zip"}}}, 0, std::nullopt},
      {{"--key=", "a.zip"}, {{"key", {""}}, {"file-path", {"a.zip"}}}, 0, std::nullopt},
      {{"--key=a=b", "a.zip"}, {{"key", {"a=b"}}, {"file-path", {"a.zip"}}}, 0, std::nullopt},
      {{"--key", "K1", "--key", "K2", "a.zip"}, {{"key", {"K1", "K2"}}, {"file-path", {"a.zip"}}}, 0, std::nullopt},
      {{"--key-id", "--wait", "a.zip"}, {{"key-id", {"--wait"}}, {"file-path", {"a.zip"}}}, 0, std::nullopt},
      {{"--progress", "--no-progress", "a.zip"}, {{"file-path", {"a.zip"}}}, 0, false},
      {{"--no-progress", "--progress", "a.zip"}, {{"file-path", {"a.zip"}}}, 0, true},
      {{"--", "-v"}, {{"file-path", {"-v"}}}, 0, std::nullopt},
  };
  ArgumentParser parser = submitParser();
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"submit"};
    arguments.insert(arguments.end(), c.words.begin(), c.words.end());
    std::string shown = ::testing::PrintToString(c.words);
    ParsedArgs parsed = parser.parse(arguments);
    EXPECT_EQ(parsed.values, c.values) << shown;
    EXPECT_EQ(parsed.count("verbose"), c.verbose) << shown;
    // The second argument is the opposite of the expected value, so a parser that merely handed it
    // back would fail. Without a value in the row, the flag must be absent, not just false.
    if (c.progress)
      EXPECT_EQ(parsed.flag("progress", !*c.progress), *c.progress) << shown;
    else
      EXPECT_EQ(parsed.flags.count("progress"), 0u) << shown;
  }
}

TEST(ArgumentParser, WordsThatCannotBeNormalizedAreUsageErrors) {
  // "--key" fails here only because no word follows it; the short and long spellings give the same
  // message, which names both.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--wait=no", "a.zip"}, "'--wait' does not take a value"},
      {{"--no-progress=1", "a.zip"}, "'--no-progress' does not take a value"},
      {{"a.zip", "--key"}, "Missing value for '-k, --key <key>'"},
      {{"a.zip", "-k"}, "Missing value for '-k, --key <key>'"},
      {{"--unknown", "a.zip"}, "Unknown option '--unknown'"},
  };
  ArgumentParser parser = submitParser();
  for (const auto& [words, message] : cases) {
    std::vector<std::string> arguments = {"submit"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    try {
      parser.parse(arguments);
      // Reached only when parse() returns normally. An exception of another type leaves the loop
      // and fails the test.
      ADD_FAILURE() << "no usage error for " << ::testing::PrintToString(words);
    } catch (const ArgumentExit& exit) {
      EXPECT_EQ(exit.kind, ArgumentExit::Kind::usage);
      EXPECT_EQ(exit.message, message) << ::testing::PrintToString(words);
      EXPECT_EQ(exit.command, "submit");
    }
  }
}

}  // namespace
}  // namespace vouchctl::platform
