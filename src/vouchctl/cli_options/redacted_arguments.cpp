#include "vouchctl/cli_options/redacted_arguments.h"

#include "output/lustrel_logger.h"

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

}  // namespace vouchctl
