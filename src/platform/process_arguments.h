#pragma once

#include <string>
#include <vector>

namespace vouchctl::platform {

// The process arguments as received, the program path first (valid UTF-8).
const std::vector<std::string>& processArguments();
void setProcessArguments(std::vector<std::string> arguments);

}  // namespace vouchctl::platform
