#pragma once
// The body of the create-submission request.

#include <memory>
#include <string>
#include <vector>

#include "notary_api/notification_registration.h"

namespace vouchctl {

struct submissionPayload {
  std::string submissionName;
  std::string md5;     // 32 lower-case hexadecimal digits
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::vector<std::shared_ptr<const NotificationRegistration>> notifications;

  // Compact JSON with exactly the four members. Throws a LocalizedError for a
  // name that is not UTF-8 text.
  std::string encoded() const;
  // The record with its fields, for diagnostics (holds no secret).
  std::string description() const;
};

}  // namespace vouchctl
