#include "vouchctl/cli_options/redacted_arguments.h"

#include "output/lustrel_logger.h"
#include "sys/process_arguments.h"

namespace vouchctl {

std::vector<std::string> redactedArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> redacted = arguments;
  const std::string placeholder = privateText("String");
  for (size_t i = 0; i < redacted.size(); ++i) {
    if (redacted[i] == "--password") {
      if (i + 1 < redacted.size())
        redacted[++i] = placeholder;
    } else if (redacted[i].rfind("--password=", 0) == 0) {
      redacted[i] = "--password=" + placeholder;
    }
  }
  return redacted;
}

void concealPasswordValues(char** argv, const platform::ParsedArgs& parsed) {
  auto found = parsed.valueLocations.find("password");
  if (found == parsed.valueLocations.end())
    return;
  for (const platform::ValueLocation& location : found->second)
    platform::concealArgument(argv[location.word + 1], location.offset);
}

}  // namespace vouchctl
