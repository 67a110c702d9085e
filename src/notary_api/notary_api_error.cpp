/*
 * Builds the errors of the web API and turns them into text for the user. Each factory fills just
 * the fields that its case uses, and the rendering methods choose by case_ which fields to read,
 * so a new case has to be considered in each switch. description() takes the HTTP status cases
 * through statusText() and falls back on defaultRendering() where no better text exists. Text from
 * a reply passes through quotedReply() on its way into a message.
 */
#include "notary_api/notary_api_error.h"

#include "notary_api/api_responses.h"
#include "text/unicode.h"

namespace vouchctl {

NotaryAPIError NotaryAPIError::httpError(std::optional<long> statusCode, platform::URLError error,
                                         std::optional<std::string> recoverySuggestion) {
  NotaryAPIError result(Case::HTTPError);
  result.statusCode_ = statusCode;
  result.transportError_ = std::move(error);
  result.suggestion_ = std::move(recoverySuggestion);
  return result;
}

NotaryAPIError NotaryAPIError::dataWriteError(std::string reason) {
  NotaryAPIError result(Case::dataWriteError);
  result.text_ = std::move(reason);
  return result;
}

// Takes the arguments as they are: nothing here checks that errorCase is a status case or that a
// body is given. With neither body, statusText() ends in defaultRendering().
NotaryAPIError NotaryAPIError::status(Case errorCase, std::optional<long> statusCode,
                                      std::optional<std::string> strData, std::optional<nlohmann::json> jsonData) {
  NotaryAPIError result(errorCase);
  result.statusCode_ = statusCode;
  result.strData_ = std::move(strData);
  if (jsonData)
    result.jsonData_ = std::make_shared<const nlohmann::json>(std::move(*jsonData));
  return result;
}

NotaryAPIError NotaryAPIError::invalidJSONResponse(std::optional<long> statusCode, std::string data) {
  NotaryAPIError result(Case::invalidJSONResponse);
  result.statusCode_ = statusCode;
  result.text_ = std::move(data);
  return result;
}

NotaryAPIError NotaryAPIError::invalidEndpoint(std::string endpoint) {
  NotaryAPIError result(Case::invalidEndpoint);
  result.text_ = std::move(endpoint);
  return result;
}

NotaryAPIError NotaryAPIError::logConversionError() { return NotaryAPIError(Case::logConversionError); }

// The switch has no default label, so a compiler that warns about unhandled enumerators points
// here when a case is added.
std::string NotaryAPIError::caseName(Case errorCase) {
  switch (errorCase) {
  case Case::HTTPError: return "HTTPError";
  case Case::dataWriteError: return "dataWriteError";
  case Case::unauthenticated: return "unauthenticated";
  case Case::forbidden: return "forbidden";
  case Case::internalError: return "internalError";
  case Case::badGateway: return "badGateway";
  case Case::gatewayTimeout: return "gatewayTimeout";
  case Case::badRequest: return "badRequest";
  case Case::unknownError: return "unknownError";
  case Case::notFound: return "notFound";
  case Case::notaryResourceUnavailable: return "notaryResourceUnavailable";
  case Case::invalidJSONResponse: return "invalidJSONResponse";
  case Case::invalidEndpoint: return "invalidEndpoint";
  case Case::logConversionError: break;
  }
  return "logConversionError";
}

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A reply shown in a message: its start, never a whole page of it, and nothing that acts on a terminal.
std::string quotedReply(const std::string& reply) {
  constexpr std::size_t shownBytes = 1000;
  // The cut comes before the escaping, so the limit counts bytes of the reply and the escaped text
  // may be longer than 1000.
  std::string_view shown = platform::utf8Prefix(reply, shownBytes);
  std::string text = platform::escapedControls(shown);
  // Compares unescaped lengths, because escaping changes the size. A cut reply of 5000 bytes ends
  // in "(5000 bytes in all)".
  if (shown.size() < reply.size())
    text += "\u2026 (" + std::to_string(reply.size()) + " bytes in all)";
  return text;
}

std::string optionalStatus(const std::optional<long>& status) { return status ? std::to_string(*status) : "nil"; }

// A search from position 0 backwards can match only at the start, so the rest of a long text is
// not scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The first error detail of an error answer, when it has one.
std::optional<ErrorResponseDetail> firstDetail(const nlohmann::json* jsonData) {
  if (!jsonData)
    return std::nullopt;
  // The JSON comes from the server and may have another shape than an error answer. That counts as
  // having no detail, so that describing one error does not raise another.
  try {
    return ErrorResponse::fromDictionary(*jsonData).firstError();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// For example, unauthenticated with status 401, the text x and no JSON gives
// unauthenticated(statusCode: 401, strData: "x", jsonData: nil).
std::string NotaryAPIError::defaultRendering() const {
  std::string name = caseName(case_);
  switch (case_) {
  case Case::HTTPError:
    return name + "(statusCode: " + optionalStatus(statusCode_) +
           ", error: " + quoted(transportError_ ? transportError_->what() : "") + ")";
  case Case::dataWriteError:
  case Case::invalidEndpoint: return name + "(" + quoted(text_) + ")";
  case Case::invalidJSONResponse:
    return name + "(statusCode: " + optionalStatus(statusCode_) + ", data: " + quoted(quotedReply(text_)) + ")";
  case Case::logConversionError: return name;
  default: break;
  }
  // The replace handler matters for the JSON: by default dump() throws on a string that is not
  // valid UTF-8, while here the bad bytes become replacement characters.
  return name + "(statusCode: " + optionalStatus(statusCode_) +
         ", strData: " + (strData_ ? quoted(quotedReply(*strData_)) : "nil") + ", jsonData: " +
         (jsonData_ ? quotedReply(jsonData_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) : "nil") +
         ")";
}

// The sources are tried from the most to the least specific: the first error detail in the JSON,
// then the body's text, then the default rendering.
std::string NotaryAPIError::statusText() const {
  std::string text = "HTTP status code: " + std::to_string(statusCode_.value_or(200));
  if (auto detail = firstDetail(jsonData_.get()))
    return text + ". " + quotedReply(detail->displayMessage());
  if (strData_) {
    // A copy, because the known replies below are swapped for short sentences while strData() must
    // go on returning the body as received. A 502 with an HTML "Bad Gateway" page reads "HTTP
    // status code: 502. Failed to receive a response from the server."
    std::string data = *strData_;
    if (case_ == Case::unauthenticated && startsWith(data, "Unauthenticated\n\n"))
      data = "Unauthenticated.";
    if (case_ == Case::forbidden && startsWith(data, "Invalid or inaccessible developer team id"))
      data = "Invalid or inaccessible developer team ID for the provided Corvane ID.";
    if (case_ == Case::badGateway && data.find("DOCTYPE html") != std::string::npos &&
        data.find("Bad Gateway") != std::string::npos)
      data = "Failed to receive a response from the server.";
    // An empty body adds nothing, so a 404 without text reads "HTTP status code: 404."
    return data.empty() ? text + "." : text + ". " + quotedReply(data);
  }
  return defaultRendering();
}

std::string NotaryAPIError::description() const {
  switch (case_) {
  case Case::HTTPError:
    // A platform error with a failure reason is shown by its own description.
    if (transportError_ && transportError_->failureReason())
      return transportError_->what();
    return defaultRendering();
  case Case::dataWriteError: return text_;
  case Case::unauthenticated:
  case Case::forbidden:
  case Case::badGateway:
  case Case::internalError:
  case Case::badRequest:
  case Case::unknownError:
  case Case::notFound:
  case Case::notaryResourceUnavailable: return statusText();
  default: break;
  }
  return defaultRendering();
}

std::optional<std::string> NotaryAPIError::recoverySuggestion() const {
  switch (case_) {
  case Case::unauthenticated: return "Ensure that all authentication arguments are correct.";
  case Case::forbidden: {
    // The error code in the JSON is checked before the body's text, and the general permission
    // hint is left for replies that match neither.
    auto detail = firstDetail(jsonData_.get());
    if (detail && detail->code == "FORBIDDEN.REQUIRED_AGREEMENTS_MISSING_OR_EXPIRED")
      return "Ensure your team has signed the necessary legal agreements and that they are not expired.";
    if (strData_ && startsWith(*strData_, "Invalid or inaccessible developer team id"))
      return "Ensure the Team ID is correct and that you are a member of that team.";
    return "Please verify that you have permission to access the requested resource.";
  }
  case Case::internalError:
  case Case::badGateway: return "Please try again at a later time.";
  case Case::notFound: return "Ensure the application's NotaryAPI endpoints are not misconfigured.";
  // May be empty: the hint is whatever httpError() was given.
  case Case::HTTPError: return suggestion_;
  default: break;
  }
  return std::nullopt;
}

}  // namespace vouchctl
