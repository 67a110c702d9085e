#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vouchctl/cli_options/redacted_arguments.h"

using namespace vouchctl;

TEST(RedactedArguments, RedactsEveryPasswordValue) {
  std::vector<std::string> in{"vouchctl", "info", "--password", "s1", "--password=s2", "-v", "--password"};
  std::vector<std::string> out{"vouchctl", "info",      "--password", "private<String>", "--password=private<String>",
                               "-v",       "--password"};
  EXPECT_EQ(redactedArguments(in), out);
}
