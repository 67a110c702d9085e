/*
 * Turns JSON replies into the structs that the rest of the program uses, and throws on the first
 * thing that does not fit. A decoder unwraps the reply through payload() and topObject(), then
 * reads keys through the *Member helpers, which carry a dotted path along so that an error can
 * name the exact value. The history decoder does its own unwrapping, because it needs a list. The
 * helpers return references into the caller's JSON, so that JSON has to outlive the decoding,
 * while the finished structs hold their own strings.
 */
#include "notary_api/api_responses.h"

#include "net/url.h"
#include "notary_api/bad_response_error.h"
#include "notary_api/decoding_error.h"
#include "notary_api/submission_state.h"
#include "output/lustrel_logger.h"

namespace vouchctl {

// The message is built from path before path is moved into path_, which holds because the base
// class is initialized before the members. A keyNotFound error uses only the path:
// "attributes.status" gives: the key "attributes.status" is missing. The other kinds also need
// expected, and an empty path reads as "the reply".
DecodingError::DecodingError(Kind kind, std::string path, std::string expected)
    : LocalizedError("The notary API reply could not be read: " +
                     (kind == Kind::keyNotFound
                          ? "the key \"" + path + "\" is missing."
                          : "the value of " + (path.empty() ? std::string("the reply") : "\"" + path + "\"") +
                                " is not " + expected + ".")),
      kind_(kind), path_(std::move(path)) {}

namespace {

using json = nlohmann::json;

// Joining "data[2]" and "attributes" gives "data[2].attributes"; at the top level the path is
// empty and the key stands alone, without a leading dot.
std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

const json& objectValue(const json& value, const std::string& path) {
  if (!value.is_object())
    throw DecodingError(DecodingError::Kind::typeMismatch, path, "an object");
  return value;
}

const json& member(const json& object, const std::string& key, const std::string& path) {
  auto found = object.find(key);
  if (found == object.end())
    throw DecodingError(DecodingError::Kind::keyNotFound, join(path, key));
  return *found;
}

// The check gets the joined path, so a wrong type is reported against the member and not against
// the object that holds it.
const json& objectMember(const json& object, const std::string& key, const std::string& path) {
  return objectValue(member(object, key, path), join(path, key));
}

std::string stringMember(const json& object, const std::string& key, const std::string& path) {
  const json& value = member(object, key, path);
  if (!value.is_string())
    throw DecodingError(DecodingError::Kind::typeMismatch, join(path, key), "a string");
  return value.get<std::string>();
}

// Text that is present but malformed is dataCorrupted; a value that is no string at all has
// already failed in stringMember() as typeMismatch.
Uuid uuidMember(const json& object, const std::string& key, const std::string& path) {
  std::string text = stringMember(object, key, path);
  auto uuid = Uuid::parse(text);
  if (!uuid)
    throw DecodingError(DecodingError::Kind::dataCorrupted, join(path, key), "a valid UUID");
  return *uuid;
}

// The "data" step: the value under "data" when there is one, else the whole dictionary.
const json& payload(const json& dictionary) {
  if (dictionary.is_object() && !dictionary.empty()) {
    auto found = dictionary.find("data");
    // Presence alone decides: {"data": null} yields the null, which topObject() then rejects, and
    // not the outer dictionary.
    if (found != dictionary.end())
      return *found;
  }
  return dictionary;
}

// The object being decoded: only an object or a list can be written out and
// read back, and only an object has keys.
const json& topObject(const json& value) {
  if (!value.is_object() && !value.is_array())
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "valid JSON (an object or a list)");
  // Of the values that get this far only a list can fail, so a list is reported as typeMismatch,
  // while a string, number or null was dataCorrupted above.
  return objectValue(value, "");
}

// Shared by the single reply (empty path) and the history entries (path "data[i]"). It leaves the
// status text unchecked, so each caller must run submissionStateFromStatus() itself before handing
// the result out.
Submission decodeSubmission(const json& value, const std::string& path) {
  const json& object = objectValue(value, path);
  const json& attributes = objectMember(object, "attributes", path);
  std::string attributesPath = join(path, "attributes");
  Submission submission;
  submission.id = uuidMember(object, "id", path);
  submission.status = stringMember(attributes, "status", attributesPath);
  submission.name = stringMember(attributes, "name", attributesPath);
  submission.createdDate = stringMember(attributes, "createdDate", attributesPath);
  return submission;
}

}  // namespace

NewSubmission NewSubmission::fromDictionary(const json& dictionary) {
  const json& object = topObject(payload(dictionary));
  const json& attributes = objectMember(object, "attributes", "");
  NewSubmission submission;
  submission.id = uuidMember(object, "id", "");
  submission.awsAccessKeyId = stringMember(attributes, "awsAccessKeyId", "attributes");
  submission.awsSecretAccessKey = stringMember(attributes, "awsSecretAccessKey", "attributes");
  submission.awsSessionToken = stringMember(attributes, "awsSessionToken", "attributes");
  submission.object = stringMember(attributes, "object", "attributes");
  submission.bucket = stringMember(attributes, "bucket", "attributes");
  return submission;
}

Submission Submission::fromDictionary(const json& dictionary) {
  const json& value = payload(dictionary);
  // Called only for its check: without it a bare string or null would be reported by
  // decodeSubmission() as typeMismatch instead of dataCorrupted.
  topObject(value);
  Submission submission = decodeSubmission(value, "");
  if (!submissionStateFromStatus(submission.status))
    throw BadResponseError::invalidState(submission.status);
  return submission;
}

std::string Submission::description() const {
  return "Submission: (id: " + id.uppercased() + ", name: " + name + ", status: " + status +
         ", createdDate: " + createdDate + ")";
}

SubmissionLog SubmissionLog::fromDictionary(const json& dictionary) {
  const json& object = topObject(payload(dictionary));
  const json& attributes = objectMember(object, "attributes", "");
  SubmissionLog log;
  log.id = uuidMember(object, "id", "");
  std::string url = stringMember(attributes, "developerLogUrl", "attributes");
  // Parsing serves only as validation; the field keeps the text exactly as it was received.
  auto parsed = platform::makeURL(url);
  if (!parsed)
    throw DecodingError(DecodingError::Kind::dataCorrupted, "attributes.developerLogUrl", "a valid URL");
  log.developerLogUrl = url;
  return log;
}

std::string SubmissionLog::description() const {
  return "SubmissionLog: (id: " + id.uppercased() + ", developerLogUrl: " + developerLogUrl + ")";
}

// There is no fallback to the whole dictionary here, unlike payload(). The shape of the entire
// list is checked before any entry is decoded, so one non-object entry gives badHistoryResponse
// and not a DecodingError. An empty list is valid and gives an empty history.
SubmissionHistory SubmissionHistory::fromDictionary(const json& dictionary) {
  if (!dictionary.is_object() || dictionary.empty())
    throw BadResponseError::badHistoryResponse();
  auto data = dictionary.find("data");
  if (data == dictionary.end() || !data->is_array())
    throw BadResponseError::badHistoryResponse();
  for (const auto& element : *data)
    if (!element.is_object())
      throw BadResponseError::badHistoryResponse();
  SubmissionHistory result;
  for (size_t i = 0; i < data->size(); ++i)
    result.history.push_back(decodeSubmission((*data)[i], "data[" + std::to_string(i) + "]"));
  // States are checked after all entries have decoded, so a missing key wins over an unknown
  // state: if entry 0 has an odd status and entry 3 lacks its name, the error names
  // "data[3].attributes.name".
  for (const auto& submission : result.history)
    if (!submissionStateFromStatus(submission.status))
      throw BadResponseError::invalidState(submission.status);
  return result;
}

AppSpecificPasswordResponse AppSpecificPasswordResponse::fromDictionary(const json& dictionary) {
  const json& object = topObject(payload(dictionary));
  const json& attributes = objectMember(object, "attributes", "");
  return AppSpecificPasswordResponse{stringMember(attributes, "token", "attributes")};
}

std::string ErrorResponseDetail::displayMessage() const {
  std::string text = title;
  if (text.empty() || text.back() != '.')
    text += ".";
  if (!detail.empty()) {
    text += " " + detail;
    // Since detail is not empty, back() is the last character of detail. Title "Not found" with
    // detail "No such id." gives "Not found. No such id."
    if (text.back() != '.')
      text += ".";
  }
  return text;
}

ErrorResponse ErrorResponse::fromDictionary(const json& dictionary) {
  const json& object = topObject(payload(dictionary));
  // An empty list passes here; firstError() is what rejects it.
  const json& list = member(object, "errors", "");
  if (!list.is_array())
    throw DecodingError(DecodingError::Kind::typeMismatch, "errors", "a list");
  ErrorResponse response;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string path = "errors[" + std::to_string(i) + "]";
    const json& element = objectValue(list[i], path);
    ErrorResponseDetail detail;
    detail.id = stringMember(element, "id", path);
    detail.status = stringMember(element, "status", path);
    detail.code = stringMember(element, "code", path);
    detail.title = stringMember(element, "title", path);
    detail.detail = stringMember(element, "detail", path);
    response.errors.push_back(std::move(detail));
  }
  return response;
}

// The reference points into errors, so it is valid only while this ErrorResponse lives and its
// list is unchanged.
const ErrorResponseDetail& ErrorResponse::firstError() const {
  if (errors.empty()) {
    loggers::api().error("Received HTTP Error response, but was missing error details.");
    throw APIResponseErrors::emptyErrorArray();
  }
  return errors.front();
}

bool ErrorResponse::isNotFound(const json& dictionary) {
  try {
    // The temporary ErrorResponse lives until the end of the full expression, so the reference
    // from firstError() is still good during the comparison. An empty error list is logged there
    // before the answer becomes false.
    return ErrorResponse::fromDictionary(dictionary).firstError().code == notFoundErrorCode;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vouchctl
