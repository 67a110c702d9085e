#pragma once
// Where the service sends notifications about a submission.

#include <optional>
#include <string>

namespace vouchctl {

struct NotificationOptions {
  std::optional<std::string> webhookURL;
  // Warns when the text holds no link. Never fails.
  void validate();
};

}  // namespace vouchctl
