#pragma once
// The lowest layer of the web API client: builds requests under the base URL,
// sends them through a URL session and maps every reply to a NotaryAPIResult.
// It keeps no state between requests, and neither retries nor authenticates.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "net/url_request.h"
#include "net/url_session.h"
#include "notary_api/notary_api_result.h"

namespace vouchctl {

using HeaderMap = std::map<std::string, std::string>;
using QueryParameters = std::map<std::string, std::string>;
using NotaryAPICompletion = std::function<void(NotaryAPIResult)>;

// The base URL: qv-api-base-url with a trailing "/", or the build's default host + "/notary/v2/".
std::string apiBaseURL();
// qv-submission-basename (default "submissions"), followed by "/" and `suffix` when given.
std::string submissionsEndpoint(const std::optional<std::string>& suffix = std::nullopt);

class NotaryAPIProtocol {
public:
  virtual ~NotaryAPIProtocol() = default;
  // baseURL + endpoint with the query parameters; nothing when that is no URL.
  virtual std::optional<std::string> makeURL(const std::string& endpoint, const QueryParameters& parameters) const = 0;
  // A GET with the JSON content type and `headers`; without a URL, `onError`
  // receives invalidEndpoint and nothing is returned.
  virtual std::optional<platform::URLRequest> makeGETRequest(const std::string& endpoint,
                                                             const QueryParameters& parameters,
                                                             const HeaderMap& headers,
                                                             const NotaryAPICompletion& onError) = 0;
  // As makeGETRequest, with method POST and `body` (JSON text) instead of query parameters.
  virtual std::optional<platform::URLRequest> makePOSTRequest(const std::string& endpoint, const std::string& body,
                                                              const HeaderMap& headers,
                                                              const NotaryAPICompletion& onError) = 0;
  // Starts the request `delay` from now without blocking; `completion`
  // runs once, on the session's callback thread.
  virtual void send(const platform::URLRequest& request, std::chrono::milliseconds delay,
                    NotaryAPICompletion completion) = 0;
  // A bare GET of a full URL (which carries its own authorisation).
  virtual platform::URLRequest makeDownloadRequest(const std::string& url) = 0;
  // As send; a JSON object reply is written unchanged to `destination`, or to
  // standard output when there is none.
  virtual void sendDownload(const platform::URLRequest& request, std::optional<std::filesystem::path> destination,
                            std::chrono::milliseconds delay, NotaryAPICompletion completion) = 0;
};

class NotaryAPI final : public NotaryAPIProtocol {
public:
  NotaryAPI(std::shared_ptr<platform::Session> session, std::string baseURL);

  std::optional<std::string> makeURL(const std::string& endpoint, const QueryParameters& parameters) const override;
  std::optional<platform::URLRequest> makeGETRequest(const std::string& endpoint, const QueryParameters& parameters,
                                                     const HeaderMap& headers,
                                                     const NotaryAPICompletion& onError) override;
  std::optional<platform::URLRequest> makePOSTRequest(const std::string& endpoint, const std::string& body,
                                                      const HeaderMap& headers,
                                                      const NotaryAPICompletion& onError) override;
  void send(const platform::URLRequest& request, std::chrono::milliseconds delay,
            NotaryAPICompletion completion) override;
  platform::URLRequest makeDownloadRequest(const std::string& url) override;
  void sendDownload(const platform::URLRequest& request, std::optional<std::filesystem::path> destination,
                    std::chrono::milliseconds delay, NotaryAPICompletion completion) override;

  const std::string& baseURL() const { return baseURL_; }

  // JSON replies are a few kilobytes; a larger body than this is refused before it is parsed.
  static constexpr std::size_t maximumReplySize = 16u * 1024 * 1024;
  // Nor is a reply parsed that holds more values (objects, arrays and scalars) than this.
  static constexpr std::size_t maximumReplyValues = 1000000;
  // The notarization log is written as it came; a larger one is refused.
  static constexpr std::size_t maximumLogSize = 256u * 1024 * 1024;
  // The idle limit of every request, and the whole-request limits (all shortened by the
  // time-scale testing aid when it is in force).
  static constexpr double idleTimeLimitSeconds = 60;
  static constexpr double requestTimeLimitSeconds = 120;
  static constexpr double downloadTimeLimitSeconds = 600;

  // The reply mapping of send(): only status 200 with a JSON object body is a success.
  static NotaryAPIResult mapReply(const platform::URLRequest& request, const std::optional<std::string>& body,
                                  const std::optional<platform::HTTPURLResponse>& response,
                                  const std::optional<platform::URLError>& error);
  // The reply handling of sendDownload(): a JSON object that comes with a
  // status of 200-299 is the log, written to the destination or standard
  // output; every other status is a failure and writes nothing.
  static NotaryAPIResult downloadReply(const platform::URLRequest& request,
                                       const std::optional<std::filesystem::path>& destination,
                                       const std::optional<std::string>& body,
                                       const std::optional<platform::HTTPURLResponse>& response,
                                       const std::optional<platform::URLError>& error);

private:
  std::shared_ptr<platform::Session> session_;
  std::string baseURL_;
};

// Thrown when a task manager is made for a base URL that would send
// credentials over plain HTTP to a host that is not a loopback host.
class InsecureBaseURLError : public LocalizedError {
public:
  explicit InsecureBaseURLError(const std::string& baseURL);
};

}  // namespace vouchctl
