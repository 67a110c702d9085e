#pragma once
// One S3 request on the client's event loop: signed again for every attempt,
// its body streamed from memory or from a range of the file, retried as the
// retry policy says, and completed with the reply or the error for good.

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

#include "net/curl_loop.h"
#include "net/request_core.h"
#include "net/tls_trust.h"
#include "s3/s3_endpoint.h"
#include "s3/s3_retry_policy.h"
#include "s3/sigv4.h"
#include "sys/file_io.h"

namespace vouchctl::platform::s3 {

// Running out of memory while a request is sent or its reply read ends the request with this error.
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
  std::unique_ptr<RequestCore> core;

  // The outcome of the last attempt.
  long status = 0;
  std::string replyBody;
  HeaderFields replyHeaders;
  std::exception_ptr error;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { releaseHandle(); }
  // Frees the attempt's request, which wipes its header lines: they hold the session token and the signature.
  void releaseHandle();
  // Releases what the last attempt left and counts a new one.
  void beginAttempt();
  // The value of the reply's last header field named `name` (any case).
  std::optional<std::string> replyHeader(const std::string& name) const;
  // The bytes of the body sent in the attempt in flight, or in the last one.
  std::uint64_t sentBytes() const;

private:
  std::uint64_t sentBeforeRelease_ = 0;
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
  void finished(const std::shared_ptr<Transfer>& transfer, TransportResult result);
  void complete(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error);

  CurlLoop& loop_;
  TransferSettings settings_;
  RetryPolicy policy_;
  std::map<Transfer*, std::shared_ptr<Transfer>> active_;
  std::map<Transfer*, std::pair<CurlLoop::TimerId, std::shared_ptr<Transfer>>> retries_;
};

}  // namespace vouchctl::platform::s3
