#pragma once
// The shared HTTPS session on libcurl: one callback thread drives every
// transfer, and every completion runs on that thread.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/url_request.h"
#include "util/error.h"

namespace vouchctl::platform {

// The HTTP part of a reply.
struct HTTPURLResponse {
  long statusCode = 0;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headerFields;

  // A header's value; names compare without regard to case.
  std::optional<std::string> value(const std::string& headerField) const;
  // The standard reason phrase of a status ("Not Found"); "Unknown Status" for codes without one.
  static std::string localizedString(long statusCode);
};

// A transport failure: the request could not be sent or its reply not read.
// Its description says what failed and why, as libcurl words it; its failure
// reason is libcurl's detail for this transfer. Every error of the session has
// a failure reason, which makes its description the text users see.
class URLError : public LocalizedError {
public:
  enum Code : int { refusedInsecureTransport = -1000, responseTooLarge = -1001, crossOriginRedirectRefused = -1002 };
  URLError(int code, std::string message, std::optional<std::string> failureReason = std::nullopt)
      : LocalizedError(std::move(message), std::nullopt, std::move(failureReason)), code_(code) {}
  // A reply body over `limit` bytes (responseTooLarge).
  static URLError replyTooLarge(std::size_t limit);
  // Not enough memory to receive or handle a reply.
  static URLError outOfMemory();
  // libcurl's CURLcode, or one of the codes above.
  int code() const { return code_; }
  // The request reached one of its time limits.
  bool isTimeout() const;

private:
  int code_;
};

// Receives the body (present whenever a reply arrived), the HTTP reply and the transport error.
using DataTaskCompletion = std::function<void(std::optional<std::string> body, std::optional<HTTPURLResponse> response,
                                              std::optional<URLError> error)>;

class DataTask {
public:
  virtual ~DataTask() = default;
  // Starts the task `delay` from now; returns at once. A second call does nothing.
  virtual void resume(std::chrono::milliseconds delay = std::chrono::milliseconds{0}) = 0;
};

class Session {
public:
  virtual ~Session() = default;
  // A task that has not started; its completion runs once, on the session's callback thread.
  virtual std::shared_ptr<DataTask> dataTask(const URLRequest& request, DataTaskCompletion completion) = 0;
};

// The libcurl session. TLS is always verified (the system store, or
// SSL_CERT_FILE / SSL_CERT_DIR when set), HTTP/2 is used where offered,
// proxies come from the environment as libcurl reads them except for loopback
// hosts, and plain HTTP is refused for every host that is not a loopback host.
// Redirects are followed to https:// URLs only, at most 10; a request that
// carries any header beyond Content-Type, Accept, Accept-Language and
// User-Agent (so any credential) is never sent to another origin (scheme,
// host or port): such a redirect fails with crossOriginRedirectRefused.
class URLSession final : public Session {
public:
  URLSession();
  ~URLSession() override;
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  static std::shared_ptr<URLSession> shared();

  std::shared_ptr<DataTask> dataTask(const URLRequest& request, DataTaskCompletion completion) override;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vouchctl::platform
