#pragma once

#include <string>
#include <vector>

namespace vouchctl {

// The arguments with every --password value replaced by the private placeholder.
std::vector<std::string> redactedArguments(const std::vector<std::string>& arguments);

}  // namespace vouchctl
