#include "sys/process_arguments.h"

#include <cstring>

namespace vouchctl::platform {

static std::vector<std::string>& storage() {
  static std::vector<std::string> arguments;
  return arguments;
}

const std::vector<std::string>& processArguments() { return storage(); }
void setProcessArguments(std::vector<std::string> arguments) { storage() = std::move(arguments); }

void concealArgument(char* argument, std::size_t offset) {
  std::size_t length = std::strlen(argument);
  if (offset < length)
    std::memset(argument + offset, 'x', length - offset);
}

}  // namespace vouchctl::platform
