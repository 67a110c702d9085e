/*
 * Builds the errors raised when a task or its original request cannot be found, each pairing a
 * localized message with a case that callers can branch on. The constructor taking a case is
 * private, so the static factories keep case and wording matched. They add the closing full stop
 * themselves, so a description is passed without one.
 */
#pragma once

#include <cstdint>
#include <string>

#include "util/constants.h"
#include "util/error.h"

namespace vouchctl {

class TaskManagerError : public LocalizedError {
public:
  enum class Case { missingTaskManagerTask, missingTaskManagerTaskGeneric, missingTaskManagerRetriableRequest };

  static TaskManagerError missingTaskManagerTask(std::int64_t taskID, const std::string& endpointDescription) {
    return TaskManagerError(Case::missingTaskManagerTask, "Unable to find API request response with task ID " +
                                                              std::to_string(taskID) + " for " + endpointDescription +
                                                              ".");
  }
  static TaskManagerError missingTaskManagerTaskGeneric(const std::string& description) {
    return TaskManagerError(Case::missingTaskManagerTaskGeneric,
                            "Unable to find API request response. " + description + ".");
  }
  static TaskManagerError missingTaskManagerRetriableRequest(const std::string& description) {
    return TaskManagerError(Case::missingTaskManagerRetriableRequest,
                            "Task retry was requested, but unable to find original request. " + description + ".");
  }
  Case errorCase() const { return case_; }

private:
  // Every case shares the same recovery suggestion; the finished text goes to the base class,
  // which leaves the case as the one field kept here.
  TaskManagerError(Case errorCase, std::string description)
      : LocalizedError(std::move(description), unexpectedErrorRecoverySuggestion), case_(errorCase) {}
  Case case_;
};

}  // namespace vouchctl
