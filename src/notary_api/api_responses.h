#pragma once
// The reply models of the notary web API, decoded from reply dictionaries.
// Each fromDictionary() takes the value under "data" when the dictionary has
// one (else the whole dictionary), decodes the listed keys and validates the
// result. It throws DecodingError, BadResponseError or APIResponseErrors.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/uuid.h"

namespace vouchctl {

// The answer to a new submission. Holds temporary AWS credentials: log it only as privateText("NewSubmission").
struct NewSubmission {
  std::string awsAccessKeyId;
  std::string awsSecretAccessKey;
  std::string awsSessionToken;
  Uuid id;
  std::string object;
  std::string bucket;
  static NewSubmission fromDictionary(const nlohmann::json& dictionary);
};

struct Submission {
  Uuid id;
  std::string name;
  std::string status;       // the service's text; parses as a SubmissionState
  std::string createdDate;  // the service's text, never parsed
  static Submission fromDictionary(const nlohmann::json& dictionary);
  std::string description() const;
};

struct SubmissionLog {
  Uuid id;
  std::string developerLogUrl;  // a URL
  static SubmissionLog fromDictionary(const nlohmann::json& dictionary);
  std::string description() const;
};

struct SubmissionHistory {
  std::int64_t currentIndex = 0;
  std::vector<Submission> history;
  // Needs a list of objects under "data" (BadResponseError::badHistoryResponse otherwise).
  static SubmissionHistory fromDictionary(const nlohmann::json& dictionary);
};

// The service token of the app-specific-password exchange: log it only as privateText("AppSpecificPasswordResponse").
struct AppSpecificPasswordResponse {
  std::string token;
  static AppSpecificPasswordResponse fromDictionary(const nlohmann::json& dictionary);
};

struct ErrorResponseDetail {
  std::string id;
  std::string status;
  std::string code;
  std::string title;
  std::string detail;
  // Title and detail as sentences, each ending with one full stop.
  std::string displayMessage() const;
};

enum class ErrorResponseCodes { notFound };
inline constexpr const char* notFoundErrorCode = "NOT_FOUND";

struct ErrorResponse {
  std::int64_t currentIndex = 0;
  std::vector<ErrorResponseDetail> errors;
  static ErrorResponse fromDictionary(const nlohmann::json& dictionary);
  // The first error; logs and throws APIResponseErrors::emptyErrorArray when there is none.
  const ErrorResponseDetail& firstError() const;
  // True when the dictionary is an error answer whose first error's code is exactly "NOT_FOUND".
  static bool isNotFound(const nlohmann::json& dictionary);
};

}  // namespace vouchctl
