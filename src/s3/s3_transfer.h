#pragma once
// One S3 request on the client's event loop: signed again for every attempt,
// its body streamed from memory or from a range of the file, retried as the
// retry policy says, and completed with the reply or the error for good.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/connection_sockets.h"
#include "net/curl_loop.h"
#include "net/tls_trust.h"
#include "s3/s3_endpoint.h"
#include "s3/s3_retry_policy.h"
#include "s3/sigv4.h"
#include "sys/file_io.h"

namespace vouchctl::platform::s3 {

// No exception may cross libcurl's C frames: running out of memory in a callback ends the request
// with this error instead.
std::exception_ptr outOfMemoryError();

// The text of an exception, for messages that carry another failure.
std::string exceptionText(const std::exception_ptr& error);

struct Transfer {
  using Clock = std::chrono::steady_clock;

  std::string method;
  std::string bucket;
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> extraHeaders;  // signed
  std::string payloadSha256Hex;
  // Body: from memory, from a range of the file, or none.
  std::shared_ptr<const std::string> memoryBody;
  std::shared_ptr<const FileDescriptor> file;
  std::uint64_t fileOffset = 0;
  std::uint64_t bodyLength = 0;
  bool hasBody = false;

  // Runs on the loop thread once the request is over: `error` is set when it failed for good.
  std::function<void(Transfer&)> onDone;

  // The attempt in flight.
  int attempt = 0;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::uint64_t readPosition = 0;
  std::uint64_t sentBytes = 0;  // of the body, in this attempt
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string replyBody;
  std::map<std::string, std::string> replyHeaders;  // lower-case names
  std::exception_ptr localError;                    // a file problem found while sending
  // Time without progress: the attempt ends once no byte moved either way for idleLimit. Bytes
  // moved are those libcurl sent and received, and those the peer acknowledged on the connection.
  Clock::duration idleLimit{};
  Clock::time_point lastMoved;
  std::uint64_t movedBytes = 0;
  const ConnectionSockets* connections = nullptr;
  curl_socket_t socket = CURL_SOCKET_BAD;  // of the connection the request goes over
  std::optional<std::uint64_t> acknowledgedBytes;
  bool stalled = false;

  // The outcome of the last attempt.
  long status = 0;
  std::exception_ptr error;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { releaseHandle(); }
  // Frees the easy handle and wipes its header lines, which hold the session token and the signature.
  void releaseHandle();
  std::optional<std::string> replyHeader(const std::string& name) const;
};

// How requests reach S3: credentials, endpoint, trust and the time limit.
struct TransferSettings {
  AWSCredentials credentials;
  Addressing addressing;
  TLSTrust trust;
  std::string caBundle;  // AWS_CA_BUNDLE, added to what the trust holds
  std::chrono::milliseconds timeout{};
};

// The requests of one client on its loop. Every member runs on the loop thread.
class Transfers {
public:
  Transfers(CurlLoop& loop, TransferSettings settings, RetryPolicy policy);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Makes the first attempt, or completes the request with the reason it cannot start.
  void start(const std::shared_ptr<Transfer>& transfer);
  // Stops the request without completing it.
  void cancel(const std::shared_ptr<Transfer>& transfer);
  // Completes every request still running or waiting for its retry with `error`.
  void failAll(const std::exception_ptr& error);

  const TransferSettings& settings() const { return settings_; }

private:
  void startAttempt(const std::shared_ptr<Transfer>& transfer);
  void finished(const std::shared_ptr<Transfer>& transfer, CURLcode code);
  void complete(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error);

  CurlLoop& loop_;
  TransferSettings settings_;
  RetryPolicy policy_;
  curl_slist* localhostResolve_ = nullptr;  // pins an endpoint named "localhost"
  std::map<Transfer*, std::shared_ptr<Transfer>> active_;
  std::map<Transfer*, std::pair<CurlLoop::TimerId, std::shared_ptr<Transfer>>> retries_;
};

}  // namespace vouchctl::platform::s3
