/*
 * Defines the errors for replies whose content cannot be used: an unknown submission state, a
 * history of the wrong shape, and an error reply without errors. The constructors are private, so
 * instances come from the static factories, which pair each message with the shared recovery
 * suggestion.
 */
#pragma once
// Replies that decode but make no sense.

#include <string>

#include "text/unicode.h"
#include "util/constants.h"
#include "util/error.h"

namespace vouchctl {

class BadResponseError : public LocalizedError {
public:
  enum class Case { invalidState, badHistoryResponse };
  // The status is text from the service, so it passes through escapedControls() before it becomes
  // part of a message.
  static BadResponseError invalidState(const std::string& status) {
    return BadResponseError(Case::invalidState, "Notary API returned an unexpected submission state: " +
                                                    platform::escapedControls(status) + ".");
  }
  static BadResponseError badHistoryResponse() {
    return BadResponseError(Case::badHistoryResponse,
                            "Notary API returned an unexpected or unparsable submission history response.");
  }
  Case errorCase() const { return case_; }

private:
  BadResponseError(Case errorCase, std::string description)
      : LocalizedError(std::move(description), unexpectedErrorRecoverySuggestion), case_(errorCase) {}
  Case case_;
};

class APIResponseErrors : public LocalizedError {
public:
  enum class Case { emptyErrorArray };
  static APIResponseErrors emptyErrorArray() { return APIResponseErrors(); }
  Case errorCase() const { return Case::emptyErrorArray; }

private:
  APIResponseErrors()
      : LocalizedError("HTTP Error response was missing error details.", unexpectedErrorRecoverySuggestion) {}
};

}  // namespace vouchctl
