#pragma once
// The time limit of waiting for a submission's verdict.

#include <optional>

namespace vouchctl {

struct WaitOptions {
  std::optional<double> duration;  // seconds
};

}  // namespace vouchctl
