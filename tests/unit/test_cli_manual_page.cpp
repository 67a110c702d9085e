/*
 * Checks the text that roffText() produces for single strings and the page that fillManualPage()
 * builds from a template and a parser's option tables. The expected strings are roff source inside
 * C++ literals, so each backslash of the output is written twice here.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/manual_page.h"

using namespace vouchctl::platform;

TEST(RoffText, EscapesWhatRoffWouldReadAsMarkup) {
  // A leading dot gets "\&" in front, or roff would take the line for a request. The backslash of
  // "C:\path" becomes "\e", which gives "C:\epath". Blank lines and indentation are dropped, and
  // empty text gives no newline at all.
  struct Case {
    std::string text;
    std::string roff;
  } cases[] = {
      {"--no-progress", "\\-\\-no\\-progress\n"},
      {".hidden request", "\\&.hidden request\n"},
      {"'quoted' and `ticked`", "\\(aqquoted\\(aq and \\(gaticked\\(ga\n"},
      {"C:\\path", "C:\\epath\n"},
      {"  indented\n\n   \nnext", "indented\nnext\n"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(roffText(c.text), c.roff) << c.text;
}

TEST(RoffText, LongLinesBreakAtSpacesAndNeverStartARequest) {
  std::string text;
  // Forty words of four characters and 39 spaces make 199 characters, so the text cannot fit
  // within two lines of 80. The words at 6, 13, 20, 27 and 34 start with a dot.
  for (int i = 0; i < 40; ++i)
    text += (i ? " " : "") + std::string(i % 7 == 6 ? ".dot" : "word");
  std::string roff = roffText(text);
  std::istringstream lines(roff);
  std::string line, joined;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(line[0], '.') << line;
    // Takes off the guard put before a leading dot, so that the joined lines can be compared with
    // the input.
    if (line.rfind("\\&", 0) == 0)
      line = line.substr(2);
    joined += (joined.empty() ? "" : " ") + line;
  }
  EXPECT_GT(count, 1);
  EXPECT_EQ(joined, text);
}

TEST(ManualPage, TemplateMarkersBecomeSectionsFromTheOptionTables) {
  ArgumentParser parser("tool", "Do things", "1 (2)",
                        {{"run",
                          "Run a thing",
                          "",
                          {{.id = "output-format", .shortName = "f", .help = "Format.", .choices = {"a", "b"}},
                           {.id = "color", .kind = ArgKind::invertibleFlag, .help = "Colour.", .defaultOn = true},
                           {.id = "target", .kind = ArgKind::positional, .help = "The target", .required = true}}},
                         {"show", "Show a thing", "", {{.id = "output-format", .shortName = "f", .help = "Format."}}}});
  std::string page = fillManualPage(parser, ".TH TOOL 1\n.\\\" <<synopsis>>\ntext kept\n.\\\" <<commands>>\n"
                                            ".\\\" <<options>>\n");
  // rfind() from position 0 tests for a prefix: the title stays first and the section stands where
  // its marker was.
  EXPECT_EQ(page.rfind(".TH TOOL 1\n.SH SYNOPSIS\n", 0), 0u) << page;
  EXPECT_NE(page.find("\ntext kept\n.SH COMMANDS\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\\fB\\%run\\fR [\\fI\\%options\\fR] \\fI\\%target\\fR"), std::string::npos) << page;
  // This option is in neither of the tables above, yet the page must describe it.
  EXPECT_NE(page.find("\\fB\\%\\-\\-generate\\-completion\\-script\\fR \\fI\\%shell\\fR"), std::string::npos);
  // An option with the same help in two subcommands is described once.
  EXPECT_NE(page.find("\\fB\\%\\-f\\fR, \\fB\\%\\-\\-output\\-format\\fR \\fI\\%output\\-format\\fR\nFormat.\n.IP\n"
                      "All subcommands.\n"),
            std::string::npos)
      << page;
  // The default shown comes from defaultOn, and both spellings share one entry.
  EXPECT_NE(page.find("\\fB\\%\\-\\-color\\fR, \\fB\\%\\-\\-no\\-color\\fR\nColour.\n(default: \\-\\-color)\n"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<<"), std::string::npos);
}
