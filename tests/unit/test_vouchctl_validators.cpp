#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "unit/support/validation_failure.h"
#include "util/error.h"
#include "vouchctl/cli_options/validators.h"

using namespace vouchctl;

using vouchctl::testing::validationFailure;

TEST(ParseDuration, Table) {
  struct Case {
    std::string text;
    double seconds;
  } good[] = {{"3600", 3600},
              {"60m", 3600},
              {"1h", 3600},
              {"1H", 3600},
              {" 1 h ", 3600},
              {"\t90s\n", 90},
              {"1\u00a0m", 60},
              // CR LF is one character, and white space; so is a space under a combining mark.
              {"1\r\nm", 60},
              {"60 \u0301m", 3600}};
  for (const auto& c : good)
    EXPECT_EQ(parseDuration(c.text), c.seconds) << c.text;
  EXPECT_FALSE(parseDuration(std::nullopt).has_value());

  struct Bad {
    std::string text;
    std::string message;
  } bad[] = {
      {"", "'' is not a valid duration."},
      {"   ", "'' is not a valid duration."},
      {"0", "Must specify a duration greater than 0."},
      {"0h", "Must specify a duration greater than 0."},
      {"10x", "Invalid suffix 'x'. Must be one of 's', 'm', 'h'."},
      {"10X", "Invalid suffix 'X'. Must be one of 's', 'm', 'h'."},
      {"1.5h", "Invalid positive integer value '1.5'."},
      {"-5", "Invalid positive integer value '-5'."},
      {"h", "Invalid positive integer value ''. May be too large."},
      {"18446744073709551616", "Invalid positive integer value '18446744073709551616'. May be too large."},
      {"5124095576030432h", "Invalid positive integer value '5124095576030432'. May be too large."},
      // A digit of another script has a whole-number value but is not 0-9.
      {"\u0665", "Invalid positive integer value '\u0665'. May be too large."},
      // Characters as the user sees them: a digit or unit under a combining mark is one character, and not
      // a digit or unit any more.
      {"10\u0301", "Invalid suffix '0\u0301'. Must be one of 's', 'm', 'h'."},
      {"1h\u0301", "Invalid suffix 'h\u0301'. Must be one of 's', 'm', 'h'."},
      {"1\u03010s", "Invalid positive integer value '1\u03010'."},
      {"\u0301", "Invalid suffix '\u0301'. Must be one of 's', 'm', 'h'."},
  };
  for (const auto& c : bad)
    EXPECT_EQ(validationFailure([&] { parseDuration(c.text); }), c.message) << c.text;
}
