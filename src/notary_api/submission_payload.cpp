/*
 * Writes a submission as JSON for the request and as one line of text for diagnostics.
 */
#include "notary_api/submission_payload.h"

#include "util/error.h"

namespace vouchctl {

std::string submissionPayload::encoded() const {
  // The ordered type keeps members in the order of insertion; plain json would sort them by key.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["submissionName"] = submissionName;
  body["md5"] = md5;
  body["sha256"] = sha256;
  body["notifications"] = nlohmann::ordered_json::array();
  for (const auto& registration : notifications)
    body["notifications"].push_back(registration->encode());
  try {
    // Strings are checked for UTF-8 only when dumped, so a bad file name surfaces here and not at
    // the assignments.
    return body.dump();
  } catch (const nlohmann::json::type_error&) {
    throw LocalizedError("The submission could not be encoded: the file name '" + submissionName +
                             "' is not valid UTF-8 text.",
                         "Rename the file and submit it again.");
  }
}

std::string submissionPayload::description() const {
  std::string list = "[";
  for (size_t i = 0; i < notifications.size(); ++i) {
    if (i)
      list += ", ";
    list += notifications[i]->description();
  }
  list += "]";
  return "submissionPayload(submissionName: " + submissionName + ", md5: " + md5 + ", sha256: " + sha256 +
         ", notifications: " + list + ")";
}

}  // namespace vouchctl
