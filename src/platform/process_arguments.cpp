/*
 * Keeps one argument list for the whole process, created on first use; replacing it is not
 * synchronised with readers.
 */
#include "platform/process_arguments.h"

namespace vouchctl::platform {

static std::vector<std::string>& storage() {
  static std::vector<std::string> arguments;
  return arguments;
}

const std::vector<std::string>& processArguments() { return storage(); }
void setProcessArguments(std::vector<std::string> arguments) { storage() = std::move(arguments); }

}  // namespace vouchctl::platform
