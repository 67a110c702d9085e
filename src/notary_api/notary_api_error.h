#pragma once
// The transport and HTTP-status errors of the notary web API.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/url_session.h"
#include "util/error.h"

namespace vouchctl {

class NotaryAPIError : public Error {
public:
  enum class Case {
    HTTPError,
    dataWriteError,
    unauthenticated,
    forbidden,
    internalError,
    badGateway,
    gatewayTimeout,
    badRequest,
    unknownError,
    notFound,
    notaryResourceUnavailable,
    invalidJSONResponse,
    invalidEndpoint,
    logConversionError,
  };

  // The transport failed (with the status of a reply that came, if any).
  static NotaryAPIError httpError(std::optional<long> statusCode, platform::URLError error,
                                  std::optional<std::string> recoverySuggestion = std::nullopt);
  // Writing a downloaded log to its file failed; `reason`, the write error's
  // description, is the error's description.
  static NotaryAPIError dataWriteError(std::string reason);
  // One of the status cases (unauthenticated ... notaryResourceUnavailable) with
  // exactly one of the body's text and the body's JSON object.
  static NotaryAPIError status(Case errorCase, std::optional<long> statusCode, std::optional<std::string> strData,
                               std::optional<nlohmann::json> jsonData);
  static NotaryAPIError invalidJSONResponse(std::optional<long> statusCode, std::string data);
  static NotaryAPIError invalidEndpoint(std::string endpoint);
  static NotaryAPIError logConversionError();

  Case errorCase() const { return case_; }
  const std::optional<long>& statusCode() const { return statusCode_; }
  const std::optional<std::string>& strData() const { return strData_; }
  // The body's JSON object, or null.
  const nlohmann::json* jsonData() const { return jsonData_.get(); }
  const std::optional<platform::URLError>& transportError() const { return transportError_; }

  static std::string caseName(Case errorCase);

  std::string description() const override;
  std::optional<std::string> recoverySuggestion() const override;
  // The case name with its values, as shown where no better text exists.
  std::string defaultRendering() const;

private:
  explicit NotaryAPIError(Case errorCase) : case_(errorCase) {}
  std::string statusText() const;

  Case case_;
  std::optional<long> statusCode_;
  std::optional<std::string> strData_;
  std::shared_ptr<const nlohmann::json> jsonData_;  // shared by the copies of the error, as a reply dictionary is
  std::optional<platform::URLError> transportError_;
  std::string text_;  // invalidJSONResponse's data, invalidEndpoint's endpoint, dataWriteError's reason
  std::optional<std::string> suggestion_;  // HTTPError's, when the program knows what to do about it
};

}  // namespace vouchctl
