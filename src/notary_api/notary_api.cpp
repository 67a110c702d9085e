#include "notary_api/notary_api.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "net/url.h"
#include "notary_api/api_responses.h"
#include "output/lustrel_logger.h"
#include "output/standard_output.h"
#include "sys/file_manager.h"
#include "sys/time_scale_setting.h"
#include "text/unicode.h"
#include "text/user_defaults.h"

namespace vouchctl {

using nlohmann::json;

namespace {

// privateText() is given this type name and not the headers, so no header value can reach the log
// line.
constexpr const char* headerMapTypeName = "Dictionary<String, String>";

// Accepts a host with or without a scheme and with trailing slashes: "host//" is reduced to "host"
// before the path is added, so no double slash appears.
std::string defaultBaseURL() {
  std::string host = VOUCHCTL_DEFAULT_API_HOST;
  if (host.find("://") == std::string::npos)
    host = "https://" + host;
  while (!host.empty() && host.back() == '/')
    host.pop_back();
  return host + "/notary/v2/";
}

// An empty set gives "[:]", because the opening bracket is already written, and one pair gives
// ["a": "b"].
std::string parametersText(const QueryParameters& parameters) {
  std::string text = "[";
  bool first = true;
  for (const auto& [name, value] : parameters) {
    if (!first)
      text += ", ";
    first = false;
    text += "\"" + name + "\": \"" + value + "\"";
  }
  return text + (parameters.empty() ? ":]" : "]");
}

// Deeper nesting than this is no reply of the service, and would make the
// recursive parts of the JSON library (rendering, comparison) run out of stack.
constexpr size_t maximumJSONDepth = 512;

// Counts open brackets in one pass without recursion and does not validate the text. 512 levels
// pass and the 513th opening bracket fails. Brackets inside strings are ignored, so {"a": "[["}
// has depth 1. The text must be UTF-8 already.
bool withinJSONDepth(const std::string& body) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : body) {
    if (inString) {
      // The character after a backslash is skipped whatever it is: an escaped quote does not end
      // the string, and an escaped backslash does not hide the quote that follows it.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maximumJSONDepth)
        return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for depth > 0 keeps a stray closing bracket from wrapping the unsigned count; the
      // parser rejects such text later.
      --depth;
    }
  }
  return true;
}

// JSON text in UTF-8, UTF-16 or UTF-32, told apart as RFC 8259 and RFC 4627
// do: by a byte-order mark, else by where the NUL bytes of the first four
// bytes lie (the first two characters of JSON text are ASCII). The result is
// `body` itself, or its conversion, kept in `converted` (a reply may be large:
// no copy is made of text that is UTF-8 already). Null when the text does not
// decode in the encoding found.
const std::string* jsonTextAsUTF8(const std::string& body, std::string& converted) {
  auto at = [&](size_t i) { return i < body.size() ? static_cast<unsigned char>(body[i]) : 0x100u; };
  auto startsWith = [&](std::initializer_list<unsigned> prefix) {
    size_t i = 0;
    for (unsigned byte : prefix)
      if (at(i++) != byte)
        return false;
    return true;
  };
  const char* encoding = nullptr;
  size_t bom = 0;
  if (startsWith({0x00, 0x00, 0xFE, 0xFF}))
    encoding = "UTF-32BE", bom = 4;
  else if (startsWith({0xFF, 0xFE, 0x00, 0x00}))
    encoding = "UTF-32LE", bom = 4;
  else if (startsWith({0xFE, 0xFF}))
    encoding = "UTF-16BE", bom = 2;
  else if (startsWith({0xFF, 0xFE}))
    encoding = "UTF-16LE", bom = 2;
  else if (body.size() >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) != 0)
    encoding = "UTF-32BE";
  else if (body.size() >= 4 && at(0) != 0 && at(1) == 0 && at(2) == 0 && at(3) == 0)
    encoding = "UTF-32LE";
  else if (body.size() >= 2 && at(0) == 0 && at(1) != 0)
    encoding = "UTF-16BE";
  else if (body.size() >= 2 && at(0) != 0 && at(1) == 0)
    encoding = "UTF-16LE";
  if (!encoding)
    return &body;
  std::optional<std::string> text = platform::convertedToUTF8(std::string_view(body).substr(bom), encoding);
  if (!text)
    return nullptr;
  converted = std::move(*text);
  return &converted;
}

// The object of JSON text already in UTF-8; nothing for another value or a text that does not parse.
std::optional<json> parseJSONObject(const std::string& text) {
  // Has to precede the parse, since a value nested too deeply must not exist at all.
  if (!withinJSONDepth(text))
    return std::nullopt;
  // With exceptions off, a syntax error gives a discarded value, which the next test catches.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object())
    return std::nullopt;
  return value;
}

// What a document is, found without building it: built, a document takes many
// times its size in memory.
struct JSONShape {
  // Also false when the reading stopped at the value limit, so `values` must be looked at first.
  bool wellFormed = false;
  bool isObject = false;
  std::size_t values = 0;  // counted up to one past the limit
};

// Receives the parser's events and keeps only the counts; returning false from an event ends the
// parse. Objects, lists and scalars count as one value each and keys do not: {"a": [1, 2]} holds
// four, namely the object, the list and two numbers.
class JSONShapeReader final : public nlohmann::json_sax<json> {
public:
  explicit JSONShapeReader(std::size_t valueLimit) : valueLimit_(valueLimit) {}
  JSONShape shape;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // No value has been counted only at the outermost level, so the inner object of [{}] does not
    // mark the document as an object.
    if (shape.values == 0)
      shape.isObject = true;
    return value();
  }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return value(); }
  bool end_array() override { return true; }
  // Returning false makes sax_parse() report malformed text as a plain false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
  // Stops the reading once the document holds more values than the limit.
  bool value() { return ++shape.values <= valueLimit_; }
  std::size_t valueLimit_;
};

JSONShape readShape(const std::string& body, std::size_t valueLimit) {
  JSONShapeReader reader(valueLimit);
  // After a stop `values` is valueLimit + 1, which lets the caller tell too many values from bad
  // syntax.
  reader.shape.wellFormed = json::sax_parse(body, &reader);
  return reader.shape;
}

// A reply body read as JSON within `valueLimit` values: its shape, and its object when it is one
// within the limit.
struct ReplyJSON {
  JSONShape shape;
  std::optional<json> object;
};

ReplyJSON readReplyJSON(const std::string& body, std::size_t valueLimit) {
  std::string converted;
  const std::string* text = jsonTextAsUTF8(body, converted);
  ReplyJSON reply{text ? readShape(*text, valueLimit) : JSONShape{}, std::nullopt};
  if (reply.shape.wellFormed && reply.shape.isObject && reply.shape.values <= valueLimit)
    reply.object = parseJSONObject(*text);
  return reply;
}

// A URL for a log line. The query of a log link is its credential (a
// pre-signed link), so no query is ever logged.
std::string loggableURL(const std::string& url) {
  auto query = url.find('?');
  if (query == std::string::npos)
    return url;
  return url.substr(0, query) + "?" + privateText("String");
}

// When nobody chose a service, a request that cannot reach the build's
// placeholder host says so and names the setting that chooses one.
std::optional<std::string> placeholderHostAdvice(const platform::URLRequest& request) {
  // rfind() from position 0 is a prefix test. Advice is given only when the setting is absent and
  // the request went to the default base URL; a log link on another host gets none.
  if (platform::UserDefaults::string("qv-api-base-url") || request.url.rfind(defaultBaseURL(), 0) != 0)
    return std::nullopt;
  return "No notary service has been chosen: " + defaultBaseURL() +
         " is this build's placeholder. Set qv-api-base-url to the service's base URL (ending in /notary/v2/) in " +
         platform::UserDefaults::path() + ".";
}

std::optional<long> statusOf(const std::optional<platform::HTTPURLResponse>& response) {
  if (!response)
    return std::nullopt;
  return response->statusCode;
}

// Writes the log to the file the user named. A failed write never takes away
// what was there before: an old log stays whole, a device or pipe stays.
std::optional<std::string> writeFile(const std::filesystem::path& path, const std::string& bytes) {
  try {
    platform::FileManager::defaultManager().writeDestinationFile(path, bytes);
  } catch (const platform::FileError& error) {
    // The error's text is the path and the reason.
    return "Couldn't write the log to " + platform::validUTF8(error.what());
  }
  return std::nullopt;
}

// The case of an error status that has one of its own; nothing for any other status. Only a JSON
// object body (`object`) can say that a 404 is about a resource of the service.
std::optional<NotaryAPIError::Case> statusCase(long status, const std::optional<json>& object) {
  using Case = NotaryAPIError::Case;
  switch (status) {
  case 400: return Case::badRequest;
  case 401: return Case::unauthenticated;
  case 403: return Case::forbidden;
  case 404: return object && ErrorResponse::isNotFound(*object) ? Case::notaryResourceUnavailable : Case::notFound;
  case 500: return Case::internalError;
  case 502: return Case::badGateway;
  case 504: return Case::gatewayTimeout;
  default: return std::nullopt;
  }
}

// A download answered with a status outside 200-299 brings no log, whatever its body. A status
// without a case of its own is unknownError, so that 429, 501 and 503 are retried as for any
// request. The error carries the body's JSON object, else its text; a body larger than any reply
// is not quoted.
NotaryAPIError downloadStatusError(long status, const std::string& bytes) {
  std::optional<json> object;
  std::string text;
  if (bytes.size() <= NotaryAPI::maximumReplySize) {
    object = readReplyJSON(bytes, NotaryAPI::maximumReplyValues).object;
    if (!object)
      text = platform::validUTF8(bytes);
  }
  NotaryAPIError::Case errorCase = statusCase(status, object).value_or(NotaryAPIError::Case::unknownError);
  if (!object)
    return NotaryAPIError::status(errorCase, status, std::move(text), std::nullopt);
  (*object)["statusCode"] = status;
  return NotaryAPIError::status(errorCase, status, std::nullopt, std::move(object));
}

platform::URLError tooManyValues() {
  return platform::URLError(platform::URLError::responseTooLarge,
                            "The reply holds more than the " + std::to_string(NotaryAPI::maximumReplyValues) +
                                " values that a reply may have.",
                            "Reply too large");
}

// The idle limit and the whole one, shortened when the time-scale testing aid is in force.
void setTimeLimits(platform::URLRequest& request, double wholeSeconds) {
  double factor = platform::timeScale();
  request.timeoutSeconds = NotaryAPI::idleTimeLimitSeconds * factor;
  request.totalTimeoutSeconds = wholeSeconds * factor;
}

}  // namespace

// The closing slash matters because makeURL() appends the endpoint directly: a setting ending in
// "v2" becomes "v2/". Unlike the built-in host, the setting gets no scheme added.
std::string apiBaseURL() {
  auto value = platform::UserDefaults::string("qv-api-base-url");
  if (!value)
    return defaultBaseURL();
  if (!value->empty() && value->back() == '/')
    return *value;
  return *value + "/";
}

// The result has no leading slash, since the base URL ends in one. With the default name, the
// suffix "x/logs" gives "submissions/x/logs".
std::string submissionsEndpoint(const std::optional<std::string>& suffix) {
  std::string base = platform::UserDefaults::string("qv-submission-basename").value_or("submissions");
  return suffix ? base + "/" + *suffix : base;
}

InsecureBaseURLError::InsecureBaseURLError(const std::string& baseURL)
    : LocalizedError("The notary API base URL '" + baseURL +
                         "' uses plain HTTP, which is allowed only for loopback hosts (127.0.0.0/8, ::1, localhost).",
                     "Set qv-api-base-url to an https:// URL.") {}

NotaryAPI::NotaryAPI(std::shared_ptr<platform::Session> session, std::string baseURL)
    : session_(std::move(session)), baseURL_(std::move(baseURL)) {
  loggers::api().info("Initialized Notary API with base URL: " + baseURL_);
}

std::optional<std::string> NotaryAPI::makeURL(const std::string& endpoint, const QueryParameters& parameters) const {
  std::vector<std::pair<std::string, std::string>> items(parameters.begin(), parameters.end());
  // Joined without a separator, so baseURL_ must end in "/", as apiBaseURL() sees to. The answer
  // is empty when no valid URL results.
  return platform::makeURL(baseURL_ + endpoint, items);
}

std::optional<platform::URLRequest> NotaryAPI::makeGETRequest(const std::string& endpoint,
                                                              const QueryParameters& parameters,
                                                              const HeaderMap& headers,
                                                              const NotaryAPICompletion& onError) {
  auto url = makeURL(endpoint, parameters);
  if (!url) {
    onError(NotaryAPIResult::failure(NotaryAPIError::invalidEndpoint(endpoint)));
    return std::nullopt;
  }
  loggers::api().info("Preparing GET request to URL: " + *url + ", Parameters: " + parametersText(parameters) +
                      ", Custom Headers: " + privateText(headerMapTypeName));
  platform::URLRequest request;
  request.url = *url;
  request.method = "GET";
  setTimeLimits(request, requestTimeLimitSeconds);
  request.maximumBodySize = maximumReplySize;
  request.setHeader("Content-Type", "application/json");
  for (const auto& [name, value] : headers)
    request.setHeader(name, value);
  return request;
}

std::optional<platform::URLRequest> NotaryAPI::makePOSTRequest(const std::string& endpoint, const std::string& body,
                                                               const HeaderMap& headers,
                                                               const NotaryAPICompletion& onError) {
  auto url = makeURL(endpoint, {});
  if (!url) {
    onError(NotaryAPIResult::failure(NotaryAPIError::invalidEndpoint(endpoint)));
    return std::nullopt;
  }
  loggers::api().info("Preparing POST request to URL: " + *url + ", Custom Headers: " + privateText(headerMapTypeName));
  platform::URLRequest request;
  request.url = *url;
  request.method = "POST";
  setTimeLimits(request, requestTimeLimitSeconds);
  request.maximumBodySize = maximumReplySize;
  request.setHeader("Content-Type", "application/json");
  for (const auto& [name, value] : headers)
    request.setHeader(name, value);
  request.body = body;
  return request;
}

platform::URLRequest NotaryAPI::makeDownloadRequest(const std::string& url) {
  loggers::api().info("Preparing GET download request to URL: " + loggableURL(url));
  platform::URLRequest request;
  request.url = url;
  request.method = "GET";
  setTimeLimits(request, downloadTimeLimitSeconds);
  request.maximumBodySize = maximumLogSize;
  return request;
}

void NotaryAPI::send(const platform::URLRequest& request, std::chrono::milliseconds delay,
                     NotaryAPICompletion completion) {
  auto task = session_->dataTask(
      request, [request, completion = std::move(completion)](
                   std::optional<std::string> body, std::optional<platform::HTTPURLResponse> response,
                   std::optional<platform::URLError> error) { completion(mapReply(request, body, response, error)); });
  task->resume(delay);
}

void NotaryAPI::sendDownload(const platform::URLRequest& request, std::optional<std::filesystem::path> destination,
                             std::chrono::milliseconds delay, NotaryAPICompletion completion) {
  auto task = session_->dataTask(request,
                                 [request, destination = std::move(destination), completion = std::move(completion)](
                                     std::optional<std::string> body, std::optional<platform::HTTPURLResponse> response,
                                     std::optional<platform::URLError> error) {
                                   completion(downloadReply(request, destination, body, response, error));
                                 });
  task->resume(delay);
}

NotaryAPIResult NotaryAPI::mapReply(const platform::URLRequest& request, const std::optional<std::string>& body,
                                    const std::optional<platform::HTTPURLResponse>& response,
                                    const std::optional<platform::URLError>& error) {
  auto status = statusOf(response);
  if (response) {
    loggers::api().debug("Received response status code: " + std::to_string(*status) + ", message: " +
                         platform::HTTPURLResponse::localizedString(*status) + ", URL: " + loggableURL(request.url) +
                         ", Correlation Key: " + response->value("x-corvane-quorlin-correlation-key").value_or("nil"));
  }
  if (error) {
    loggers::api().error(std::string("Encountered HTTP error: ") + error->what());
    return NotaryAPIResult::failure(NotaryAPIError::httpError(status, *error, placeholderHostAdvice(request)));
  }
  static const std::string noBody;
  const std::string& bytes = body ? *body : noBody;
  if (bytes.size() > maximumReplySize)
    return NotaryAPIResult::failure(
        NotaryAPIError::httpError(status, platform::URLError::replyTooLarge(maximumReplySize)));
  ReplyJSON reply = readReplyJSON(bytes, maximumReplyValues);
  if (reply.shape.values > maximumReplyValues)
    return NotaryAPIResult::failure(NotaryAPIError::httpError(status, tooManyValues()));
  using Case = NotaryAPIError::Case;
  std::optional<json>& object = reply.object;
  if (object) {
    if (status)
      (*object)["statusCode"] = *status;
    else
      object->erase("statusCode");
    auto failure = [&](Case errorCase) {
      return NotaryAPIResult::failure(NotaryAPIError::status(errorCase, status, std::nullopt, std::move(*object)));
    };
    if (status == 200)
      return NotaryAPIResult::success(std::move(*object));
    return failure(statusCase(status.value_or(0), object).value_or(Case::unknownError));
  }
  loggers::api().error("Received non-JSON response body from Notary API, URL: " + loggableURL(request.url));
  std::string shown = platform::validUTF8(bytes);
  auto failure = [&](Case errorCase) {
    return NotaryAPIResult::failure(NotaryAPIError::status(errorCase, status, shown, std::nullopt));
  };
  if (auto errorCase = statusCase(status.value_or(0), std::nullopt))
    return failure(*errorCase);
  return NotaryAPIResult::failure(NotaryAPIError::invalidJSONResponse(status, shown));
}

NotaryAPIResult NotaryAPI::downloadReply(const platform::URLRequest& request,
                                         const std::optional<std::filesystem::path>& destination,
                                         const std::optional<std::string>& body,
                                         const std::optional<platform::HTTPURLResponse>& response,
                                         const std::optional<platform::URLError>& error) {
  auto status = statusOf(response);
  if (response)
    loggers::api().debug("Received response status code: " + std::to_string(*status) +
                         ", URL: " + loggableURL(request.url));
  if (error)
    return NotaryAPIResult::failure(NotaryAPIError::httpError(status, *error));
  static const std::string noBody;
  const std::string& bytes = body ? *body : noBody;
  if (status && (*status < 200 || *status > 299))
    return NotaryAPIResult::failure(downloadStatusError(*status, bytes));
  if (bytes.size() > maximumLogSize)
    return NotaryAPIResult::failure(
        NotaryAPIError::httpError(status, platform::URLError::replyTooLarge(maximumLogSize)));
  // Only a log of the size of a reply is built in memory, to be the success value; a larger one is only checked.
  std::string converted;
  const std::string* text = jsonTextAsUTF8(bytes, converted);
  JSONShape shape = text ? readShape(*text, std::numeric_limits<std::size_t>::max()) : JSONShape{};
  std::optional<json> object;
  if (shape.wellFormed && shape.isObject)
    object = bytes.size() <= maximumReplySize && shape.values <= maximumReplyValues ? parseJSONObject(*text)
                                                                                    : json::object();
  if (!object)
    return NotaryAPIResult::failure(NotaryAPIError::invalidJSONResponse(status, platform::validUTF8(bytes)));
  if (destination) {
    if (auto failure = writeFile(*destination, bytes))
      return NotaryAPIResult::failure(NotaryAPIError::dataWriteError(*failure));
  } else {
    loggers::api().debug("No download URL provided, printing to stdout");
    if (!platform::isValidUTF8(bytes))
      return NotaryAPIResult::failure(NotaryAPIError::logConversionError());
    try {
      writeStandardOutput(bytes + "\n");
    } catch (const StandardOutputError& error) {
      return NotaryAPIResult::failure(NotaryAPIError::dataWriteError(error.description()));
    }
  }
  (*object)["statusCode"] = 200;
  return NotaryAPIResult::success(std::move(*object));
}

}  // namespace vouchctl
