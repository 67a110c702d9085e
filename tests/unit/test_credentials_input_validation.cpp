#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "credentials/input_validation.h"
#include "unit/support/fake_file_manager.h"
#include "unit/support/scoped_environment_variable.h"
#include "unit/support/validation_failure.h"
#include "util/error.h"

using namespace vouchctl;

using vouchctl::testing::validationFailure;

TEST(InvalidCharacters, NamesOffendingCharactersInOrder) {
  EXPECT_EQ(invalidCharacters("abc", profileNameExtraInvalidCharacters), std::vector<std::string>{});
  EXPECT_EQ(invalidCharacters("a/b", profileNameExtraInvalidCharacters), std::vector<std::string>{"Solidus"});
  EXPECT_EQ(invalidCharacters("a**", profileNameExtraInvalidCharacters),
            (std::vector<std::string>{"Asterisk", "Asterisk"}));
  EXPECT_EQ(invalidCharacters("a\tb", profileNameExtraInvalidCharacters), std::vector<std::string>{"\t"});
  EXPECT_EQ(invalidCharacters("k\\\"", keyIdExtraInvalidCharacters),
            (std::vector<std::string>{"Reverse Solidus", "Quotation Mark"}));
  EXPECT_EQ(invalidCharacters("a|b", profileNameExtraInvalidCharacters), std::vector<std::string>{"Vertical Line"});
  // A zero-width space is a format character; an unassigned code point is illegal.
  EXPECT_EQ(invalidCharacters("a\u200bb"), std::vector<std::string>{"Zero Width Space"});
  EXPECT_EQ(invalidCharacters("a\U000E0080b").size(), 1u);
  // A forbidden code point inside a larger character is not listed: CR LF is one character.
  EXPECT_EQ(invalidCharacters("ab\r\n"), std::vector<std::string>{});
}

TEST(InvalidCharacters, FormalAliasWins) {
  // U+01A2 is named LATIN CAPITAL LETTER OI; its correction alias is LATIN CAPITAL LETTER GHA.
  EXPECT_EQ(unicodeDisplayName("\u01a2"), "Latin Capital Letter Gha");
  EXPECT_EQ(unicodeDisplayName("\n"), "\n");
}

TEST(InputValidation, KeyIdAndProfileName) {
  EXPECT_EQ(validationFailure([] { validateKeyID(std::nullopt); }),
            "Portello API Key ID must be at least 3 characters");
  EXPECT_EQ(validationFailure([] { validateKeyID("ab"); }), "Portello API Key ID must be at least 3 characters");
  EXPECT_EQ(validationFailure([] { validateKeyID("abc"); }), "<passed>");
  EXPECT_EQ(validationFailure([] { validateKeyID("a\\\"b"); }),
            "Portello API Key ID contains invalid characters: [\"Reverse Solidus\", \"Quotation Mark\"]");
  EXPECT_EQ(validationFailure([] { validateProfileName("//"); }), "Profile name must be at least 3 characters");
  EXPECT_EQ(validationFailure([] { validateProfileName("a\tb"); }),
            "Profile name contains invalid characters: [\"\\t\"]");
  // Control characters without a name are listed as escapes, C1 as C0.
  EXPECT_EQ(validationFailure([] { validateProfileName("a\x1b\u0085\u009b\x7f"); }),
            "Profile name contains invalid characters: [\"\\u{1b}\", \"\\u{85}\", \"\\u{9b}\", \"\\u{7f}\"]");
  // Three user-perceived characters, more code points.
  EXPECT_EQ(validationFailure([] { validateProfileName("e\u0301e\u0301"); }),
            "Profile name must be at least 3 characters");
}

TEST(InputValidation, FileURL) {
  {
    // A HOME of the test's own, so that the binary also runs with an empty environment.
    vouchctl::testing::ScopedEnvironmentVariable home("HOME", "/home/someone");
    EXPECT_EQ(validatedFileURL("~/a//./b/", FileMustExist::no), std::filesystem::path("/home/someone/a/b"));
  }
  EXPECT_EQ(validatedFileURL("/x/../y", FileMustExist::no), std::filesystem::path("/y"));
  EXPECT_EQ(validationFailure([] { validatedFileURL("/does/not/exist", FileMustExist::yes); }),
            "The file couldn\u2019t be opened because there is no such file.");
  // Only regular files are inputs; stat tells, so a FIFO is refused without being opened.
  EXPECT_EQ(validationFailure([] { validatedFileURL("/tmp", FileMustExist::yes); }),
            "/tmp is not a regular file but a directory.");
  EXPECT_EQ(validationFailure([] { validatedFileURL("/dev/null", FileMustExist::yes); }),
            "/dev/null is not a regular file but a character device.");
  auto fifo = std::filesystem::temp_directory_path() / ("input-validation-fifo-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(validationFailure([&] { validatedFileURL(fifo.string(), FileMustExist::yes); }),
            fifo.string() + " is not a regular file but a named pipe (FIFO).");
  std::filesystem::remove(fifo);
  EXPECT_EQ(validationFailure([] { validatedFileURL("/proc/self/exe", FileMustExist::yes); }), "<passed>");
}

TEST(InputValidation, FileURLFaultsAreTheUsersErrors) {
  // Root reads every file, so a mode of 000 proves nothing; the file manager is told to fail instead.
  const std::string input = "/proc/self/exe";
  vouchctl::testing::FaultyFileManager files;
  files.unreadable = true;
  EXPECT_EQ(validationFailure([&] { validatedFileURL(input, FileMustExist::yes); }),
            "The file couldn\u2019t be opened because you don\u2019t have permission to view it.");
  files.unreadable = false;
  files.statError = EIO;
  EXPECT_EQ(validationFailure([&] { validatedFileURL(input, FileMustExist::yes); }),
            "Could not read the attributes of /proc/self/exe: Input/output error.");
  EXPECT_EQ(validationFailure([&] { validatedFileURL(input, FileMustExist::no); }), "<passed>");
}
